#include <string>

#include "shell/plugin.hpp"

namespace shell::plugins {

namespace {

class OperationlessPlugin final : public Plugin {
 public:
  explicit OperationlessPlugin(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  bool handle(const AppHandle&, std::string_view, CommandCall&) override { return false; }

 private:
  std::string name_;
};

}  // namespace

std::unique_ptr<Plugin> opener() { return std::make_unique<OperationlessPlugin>("opener"); }
std::unique_ptr<Plugin> dialog() { return std::make_unique<OperationlessPlugin>("dialog"); }
std::unique_ptr<Plugin> fs() { return std::make_unique<OperationlessPlugin>("fs"); }

}  // namespace shell::plugins
