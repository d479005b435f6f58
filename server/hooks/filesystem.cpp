/*
 * Gives an agent file and shell tools that run through a sandbox backend, and shortens long
 * outputs of other tools. BeforeAgent builds seven tools for a state and registers them on it.
 * Each path-taking tool first resolves its path with the backend's ResolvePath, so a path the
 * backend refuses becomes an "Error: ..." reply. write_file and edit_file also copy the file's new
 * content into the state through PutFile. WrapToolCall runs the rest of the chain and then cuts
 * any output over maxToolOutputBytes, except for the six tools in exemptTools; execute is not
 * among them.
 */
#include "hooks/filesystem.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "backend/sandbox.h"
#include "hooks/text_util.h"

namespace hooks {

namespace {

using core::JSON;

// The file tools' own outputs are never shortened here: they are bounded by the
// backend's output limit, and the model needs them whole.
constexpr std::array<std::string_view, 6> exemptTools = {"ls", "glob", "grep", "read_file", "edit_file", "write_file"};

// A string-typed JSON schema property carrying the given description.
JSON prop(const std::string& description) { return JSON{{"type", "string"}, {"description", description}}; }

// Builds an object schema. "required" is left out when the list is empty, as it is for ls.
JSON schema(JSON properties, std::vector<std::string> required) {
  JSON s{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

// Runs fn with the resolved form of path, or reports the containment error.
template <class Fn>
std::string withResolved(backend::Backend& b, const std::string& path, Fn fn) {
  // A resolution failure is returned as ordinary tool output, not as a failed Result, so the model
  // reads the reason.
  core::Result<std::string> resolved = b.ResolvePath(path);
  if (!resolved) return "Error: " + resolved.error().Text();
  return fn(*resolved);
}

}  // namespace

std::shared_ptr<FilesystemHook> NewFilesystemHook(backend::BackendPtr backend) {
  return std::make_shared<FilesystemHook>(std::move(backend));
}

std::vector<agent::ToolPtr> FilesystemHook::buildTools(agent::AgentState& state) {
  backend::BackendPtr b = backend;
  agent::AgentState* st = &state;  // the tools live in the state's own registry
  // The working directory only appears in the tools' descriptions, where it names the default and
  // the root for relative paths.
  const std::string wd = b->Workdir();
  std::vector<agent::ToolPtr> tools;

  tools.push_back(agent::NewFuncTool(
      "ls", "List files and directories at a given path. Returns names, types, and sizes.",
      schema(JSON{{"path", prop(fmt::format("Directory path to list (default: {})", wd))}}, {}),
      [b](const core::Context& ctx, const JSON& args) -> core::Result<std::string> {
        // path is optional, so whatever stringArg returns for a missing key goes straight to
        // ResolvePath.
        return withResolved(*b, stringArg(args, "path"),
                            [&](const std::string& p) { return b->Execute(ctx, backend::LsCommand(p)).Output; });
      }));

  tools.push_back(agent::NewFuncTool(
      "read_file", "Read the contents of a file at the given path.",
      schema(JSON{{"file_path", prop(fmt::format("Path to the file to read (relative to {}, or absolute within it)", wd))}},
             {"file_path"}),
      [b](const core::Context& ctx, const JSON& args) -> core::Result<std::string> {
        std::string path = stringArg(args, "file_path");
        // An empty path is refused before resolution, with a reply the model can act on.
        if (path.empty()) return "Error: file_path is required";
        return withResolved(*b, path,
                            [&](const std::string& p) { return b->Execute(ctx, backend::ReadFileCommand(p)).Output; });
      }));

  tools.push_back(agent::NewFuncTool(
      "write_file",
      "Write content to a file at the given path. Creates the file and parent directories if they don't exist.",
      schema(JSON{{"file_path", prop(fmt::format("Path to write the file (relative to {}, or absolute within it)", wd))},
                  {"content", prop("Content to write")}},
             {"file_path", "content"}),
      [b, st](const core::Context& ctx, const JSON& args) -> core::Result<std::string> {
        std::string path = stringArg(args, "file_path");
        if (path.empty()) return "Error: file_path is required";
        std::string content = stringArg(args, "content");
        return withResolved(*b, path, [&](const std::string& p) -> std::string {
          // A nonzero exit returns the backend's output prefixed with "Error: ", and the state is
          // left unchanged.
          backend::ExecuteResponse r = b->Execute(ctx, backend::WriteFileCommand(p, content));
          if (r.ExitCode != 0) return "Error: " + r.Output;
          // The size is taken before content is moved into the state. For example, 12 bytes
          // written gives "File written: <path> (12 bytes)".
          size_t n = content.size();
          st->PutFile(p, std::move(content));
          return fmt::format("File written: {} ({} bytes)", p, n);
        });
      }));

  tools.push_back(agent::NewFuncTool(
      "edit_file", "Edit a file by replacing old_text with new_text. The old_text must be an exact match.",
      schema(JSON{{"file_path", prop(fmt::format("Path to the file to edit (relative to {}, or absolute within it)", wd))},
                  {"old_text", prop("Exact text to find and replace")},
                  {"new_text", prop("Text to replace old_text with")}},
             {"file_path", "old_text", "new_text"}),
      [b, st](const core::Context& ctx, const JSON& args) -> core::Result<std::string> {
        std::string path = stringArg(args, "file_path");
        if (path.empty()) return "Error: file_path is required";
        std::string oldText = stringArg(args, "old_text"), newText = stringArg(args, "new_text");
        return withResolved(*b, path, [&](const std::string& p) -> std::string {
          // The edit's own output is returned whatever its exit code.
          backend::ExecuteResponse r = b->Execute(ctx, backend::EditFileCommand(p, oldText, newText));
          // After a successful edit, the file is read back so the state holds the edited text. If
          // that read fails, the state keeps its older copy.
          if (r.ExitCode == 0) {
            backend::ExecuteResponse read = b->Execute(ctx, backend::ReadFileCommand(p));
            if (read.ExitCode == 0) st->PutFile(p, std::move(read.Output));
          }
          return r.Output;
        });
      }));

  tools.push_back(agent::NewFuncTool(
      "glob", "Find files matching a glob pattern. Returns matching file paths.",
      schema(JSON{{"pattern", prop("Glob pattern (e.g., '*.py', '**/*.js')")},
                  {"path", prop(fmt::format("Directory to search in (default: {})", wd))}},
             {"pattern"}),
      [b](const core::Context& ctx, const JSON& args) -> core::Result<std::string> {
        std::string pattern = stringArg(args, "pattern");
        return withResolved(*b, stringArg(args, "path"), [&](const std::string& p) {
          return b->Execute(ctx, backend::GlobCommand(pattern, p)).Output;
        });
      }));

  tools.push_back(agent::NewFuncTool(
      "grep", "Search file contents for a pattern. Returns matching lines with file paths and line numbers.",
      schema(JSON{{"pattern", prop("Search pattern (regex supported)")},
                  {"path", prop(fmt::format("File or directory to search in (default: {})", wd))}},
             {"pattern"}),
      [b](const core::Context& ctx, const JSON& args) -> core::Result<std::string> {
        std::string pattern = stringArg(args, "pattern");
        return withResolved(*b, stringArg(args, "path"), [&](const std::string& p) {
          return b->Execute(ctx, backend::GrepCommand(pattern, p)).Output;
        });
      }));

  tools.push_back(agent::NewFuncTool(
      "execute", "Execute an arbitrary shell command in the workspace.",
      schema(JSON{{"command", prop("Shell command to execute")}}, {"command"}),
      [b](const core::Context& ctx, const JSON& args) -> core::Result<std::string> {
        // The command is run as given: no path resolution applies, and only the output is
        // returned, not the exit code.
        std::string command = stringArg(args, "command");
        if (command.empty()) return "Error: command is required";
        return b->Execute(ctx, command).Output;
      }));

  return tools;
}

core::Result<> FilesystemHook::BeforeAgent(const core::Context&, agent::AgentState& state) {
  // Each call builds and registers a fresh set of tools bound to this state.
  for (agent::ToolPtr& tool : buildTools(state)) agent::RegisterToolOnState(state, std::move(tool));
  return {};
}

// Output up to maxToolOutputBytes is returned unchanged. Longer output keeps its first and last
// shortenedOutputEdgeBytes around a note that gives the full size.
std::string shortenToolOutput(std::string_view output) {
  if (output.size() <= maxToolOutputBytes) return std::string(output);
  return fmt::format("{}\n\n... [Output truncated: {} chars total. Showing first and last {} chars] ...\n\n{}",
                     output.substr(0, shortenedOutputEdgeBytes), output.size(), shortenedOutputEdgeBytes,
                     output.substr(output.size() - shortenedOutputEdgeBytes));
}

agent::ToolCallResultOpt FilesystemHook::WrapToolCall(const core::Context& ctx, const agent::ToolCall& call,
                                                      const agent::ToolCallFunc& next) {
  agent::ToolCallResultOpt result = next(ctx, call);
  // A missing result, or one that holds no value, passes through untouched.
  if (!result || !result->has_value()) return result;
  for (std::string_view exempt : exemptTools)
    if (call.Name == exempt) return result;
  agent::ToolResult& r = **result;
  if (r.Output.size() > maxToolOutputBytes) r.Output = shortenToolOutput(r.Output);
  return result;
}

}  // namespace hooks
