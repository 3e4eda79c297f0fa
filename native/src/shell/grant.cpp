#include "shell/grant.hpp"

namespace shell {

namespace {

// "*" matches any run of characters within one path level, "**" any run at all.
bool glob_at(std::string_view pattern, std::string_view text) {
  while (!pattern.empty()) {
    if (pattern.front() == '*') {
      bool deep = pattern.starts_with("**");
      std::string_view rest = pattern.substr(deep ? 2 : 1);
      for (std::size_t end = 0;; ++end) {
        if (glob_at(rest, text.substr(end))) return true;
        if (end >= text.size() || (!deep && text[end] == '/')) return false;
      }
    }
    if (text.empty() || pattern.front() != text.front()) return false;
    pattern.remove_prefix(1);
    text.remove_prefix(1);
  }
  return text.empty();
}

}  // namespace

Result<Glob> Glob::compile(std::string_view pattern) {
  if (pattern.empty()) return fail("invalid pattern: empty");
  for (std::size_t i = 0; i + 2 < pattern.size(); ++i) {
    if (pattern.substr(i, 3) == "***") return fail("invalid pattern `" + std::string(pattern) + "`: \"***\"");
  }
  return Glob(std::string(pattern));
}

bool Glob::matches(std::string_view text) const {
  // "<folder>/**" names the folder itself as well as everything below it.
  std::string_view pattern = pattern_;
  if (pattern.ends_with("/**") && glob_at(pattern.substr(0, pattern.size() - 3), text)) return true;
  return glob_at(pattern, text);
}

std::string not_allowed_message(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

Decision decide(const Grant& grant, std::string_view operation, std::string_view window_label,
                bool local) {
  Decision decision;
  if (operation.empty()) {
    // Application commands: our own UI reaches them unasked (the grant holds no
    // application permissions); no other content reaches them at all.
    decision.allowed = local && !grant.app_permissions;
    return decision;
  }
  // Every entry is for our own UI only: other content matches none.
  if (!local) return decision;
  auto matching = [&](const std::vector<GrantEntry>& entries, std::vector<int>* scopes) {
    bool any = false;
    for (const auto& entry : entries) {
      for (const auto& window : entry.windows) {
        if (!window.matches(window_label)) continue;
        any = true;
        if (scopes && entry.scope != 0) scopes->push_back(entry.scope);
        break;
      }
    }
    return any;
  };
  if (auto denied = grant.denied.find(operation); denied != grant.denied.end()) {
    if (matching(denied->second, nullptr)) return decision;
  }
  auto allowed = grant.allowed.find(operation);
  if (allowed == grant.allowed.end()) return decision;
  decision.allowed = matching(allowed->second, &decision.scopes);
  return decision;
}

}  // namespace shell
