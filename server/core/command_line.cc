// Parses the server's few options.
#include "server/core/command_line.h"

#include "pelmora/version.h"

namespace pelmora {
namespace {

// "/var/lib/pelmora/" names the same folder as "/var/lib/pelmora"; the server joins its file
// names to the folder with a separator of its own. A root folder keeps its one separator.
std::string WithoutTrailingSeparators(std::string_view folder) {
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) {
    folder.remove_suffix(1);
  }
  return std::string(folder);
}

// Reads the option at args[*index], and its value, advancing *index past what it used.
std::string ParseOne(const std::vector<std::string_view>& args, size_t* index,
                     CommandLine* parsed) {
  std::string_view arg = args[*index];
  size_t equals = arg.find('=');
  std::string_view name = arg.substr(0, equals);
  if (name == "--version" || name == "--help" || name == "-h") {
    if (equals != std::string_view::npos) return std::string(name) + " takes no value";
    parsed->action =
        name == "--version" ? CommandLine::Action::kShowVersion : CommandLine::Action::kShowHelp;
    return "";
  }
  if (name != "--folder") {
    if (arg.starts_with('-')) return "unknown option '" + std::string(name) + "'";
    return "unexpected argument '" + std::string(arg) + "'";
  }
  std::string_view value;
  if (equals != std::string_view::npos) {
    value = arg.substr(equals + 1);
  } else {
    if (*index + 1 >= args.size()) return "--folder needs a value";
    value = args[++*index];
  }
  if (value.empty()) return "--folder needs a folder name";
  parsed->folder = WithoutTrailingSeparators(value);
  return "";
}

}  // namespace

bool ParseCommandLine(const std::vector<std::string_view>& args, CommandLine* command_line,
                      std::string* error) {
  CommandLine parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    *error = ParseOne(args, &i, &parsed);
    if (!error->empty()) return false;
  }
  *command_line = std::move(parsed);
  return true;
}

std::string ServerUsageText() {
  return R"(Usage: pelmora [--folder FOLDER]
The call-record collector: receives the gateways' records on UDP port 1809 and files them.
It keeps Pelmora.ini, tele.ini, the event log (log) and the records (rec) in one folder,
the folder of its own binary unless --folder names another.

  --folder FOLDER   the server's folder (an existing folder)
  --version         show the version
  --help            show this text

Exit status: 0 when the server ends (it cannot listen), 2 on bad options.
)";
}

std::string ServerVersionLine() { return std::string("pelmora ") + PELMORA_VERSION_TEXT; }

}  // namespace pelmora
