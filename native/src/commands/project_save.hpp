#pragma once
// The editor's save of a project.
#include <optional>
#include <string>

#include "db.hpp"
#include "shell/command.hpp"
#include "state.hpp"
#include "support/result.hpp"

namespace commands {

// The editor's save: the document as sent, a new cover (the editor's PNG when given and
// not empty, else one rendered from the saved document), the cover copied over the
// task's earlier export when that still exists, and the record with its new times. Only
// the document write and the record updates can fail the save; the document is replaced
// as a whole or not at all.
Result<db::Project> save_project(const state::AppState& state, const std::string& project_id,
                                 const std::string& project_json,
                                 const std::optional<shell::Bytes>& cover_png);

}  // namespace commands
