#include "services.hpp"

#include "bytes.hpp"
#include "fsutil.hpp"
#include "json_util.hpp"
#include "process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace corvane::services {
namespace {

std::string label_prefix() {
    const char* value = std::getenv(std::string(kLabelPrefixVariable).c_str());
    if (value != nullptr && json_util::is_valid_utf8(value)) return value;
    return std::string(kDefaultLabelPrefix);
}

std::string path_text(const fs::path& path) { return process::lossy_utf8(path.native()); }

// systemd reads a unit file line by line and ends a line at a line feed, a carriage return
// or a NUL byte; the append: path of a log file is taken verbatim, so such a byte can
// neither be written nor escaped there. Other control bytes are refused with them: no
// folder name a person chose on purpose holds one.
bool has_control_byte(std::string_view text) { return std::ranges::any_of(text, ascii::is_control); }

constexpr std::string_view kControlByteSentence =
    "Corvane's services can't use a folder whose name holds a line break or another control character.";

// One ExecStart word: C-style escapes for the quotation, "%%" for systemd's specifiers and
// "$$" for its variable expansion, so that the program receives the bytes unchanged.
std::string exec_word(std::string_view arg) {
    std::string word = "\"";
    for (const char c : arg) {
        switch (c) {
            case '\\': word += "\\\\"; break;
            case '"': word += "\\\""; break;
            case '%': word += "%%"; break;
            case '$': word += "$$"; break;
            default: word += c;
        }
    }
    word += '"';
    return word;
}

// The program's own word. systemd expands specifiers in it but takes "$" literally (only
// the arguments are subject to variable expansion), and it refuses to run a program whose
// path holds a quotation mark, an apostrophe or a backslash, so none needs escaping here.
std::string exec_program_word(std::string_view program) {
    std::string word = "\"";
    for (const char c : program) {
        if (c == '%') word += "%%";
        else word += c;
    }
    word += '"';
    return word;
}

bool has_parent_component(const fs::path& path) {
    for (const auto& part : path) {
        if (part == "..") return true;
    }
    return false;
}

std::string escape_specifiers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '%') out += "%%";
        else out += c;
    }
    return out;
}

// The Desktop Entry quoting inside Exec, on top of the escaping of string values.
std::string desktop_exec_quoted(std::string_view program) {
    std::string out = "\"";
    for (const char c : program) {
        switch (c) {
            case '"':
            case '$':
            case '`':
                out += "\\\\";
                out += c;
                break;
            case '%': out += "%%"; break;
            case '\\': out += "\\\\\\\\"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

std::string join(const std::vector<std::string>& words, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += separator;
        out += words[i];
    }
    return out;
}

Status make_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return {};
}

// Through a temporary file and a rename, so that a crash never leaves a truncated unit.
Status write_file(const fs::path& file, std::string_view bytes) { return fsutil::write_atomic(file, bytes); }

std::string unit_name(std::string_view label) { return std::string(label) + ".service"; }
std::string entry_name(std::string_view label) { return std::string(label) + ".desktop"; }

}  // namespace

UnitLabels unit_labels() {
    const std::string prefix = label_prefix();
    return UnitLabels{prefix + ".engine", prefix + ".connector", prefix + ".gate"};
}

std::string app_label() { return label_prefix() + ".app"; }

Result<std::string> unit_file(const ServiceUnit& unit) {
    if (unit.args.empty() || unit.args.front().empty()) return fail("A background service needs a program to run.");
    for (const auto& arg : unit.args) {
        if (has_control_byte(arg)) return fail(std::string(kControlByteSentence));
    }
    if (has_control_byte(unit.log_path.native()) || has_control_byte(unit.name)) {
        return fail(std::string(kControlByteSentence));
    }
    // systemd runs no program and opens no log file by a relative path or one that climbs
    // with ".."; it would refuse the unit, or log elsewhere without a word.
    const fs::path program(unit.args.front());
    for (const fs::path& path : {program, unit.log_path}) {
        if (!path.is_absolute() || has_parent_component(path)) {
            return fail("Corvane's services need full paths, starting with / and without \"..\": " + path_text(path));
        }
    }
    if (unit.args.front().find_first_of("\"'\\") != std::string::npos) {
        return fail(
            "Corvane's services can't run from a folder whose name holds a quotation mark, an apostrophe or a "
            "backslash: " +
            path_text(program.parent_path()));
    }

    std::vector<std::string> words{exec_program_word(unit.args.front())};
    for (std::size_t i = 1; i < unit.args.size(); ++i) words.push_back(exec_word(unit.args[i]));
    const std::string log = escape_specifiers(path_text(unit.log_path));

    std::string text;
    text += "[Unit]\n";
    text += "Description=Corvane " + unit.name + "\n";
    text += "StartLimitIntervalSec=0\n";
    text += "\n";
    text += "[Service]\n";
    text += "ExecStart=" + join(words, " ") + "\n";
    text += "Restart=always\n";
    text += "RestartSec=2\n";
    text += "StandardOutput=append:" + log + "\n";
    text += "StandardError=append:" + log + "\n";
    text += "\n";
    text += "[Install]\n";
    text += "WantedBy=default.target\n";
    return text;
}

Result<std::string> autostart_entry(std::string_view label, const fs::path& program) {
    if (has_control_byte(program.native())) return fail(std::string(kControlByteSentence));
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=Corvane\n";
    text += "Comment=Keeps Corvane in the tray (" + std::string(label) + ")\n";
    text += "Exec=" + desktop_exec_quoted(path_text(program)) + " --background\n";
    text += "Terminal=false\n";
    text += "NoDisplay=true\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

Status systemctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"systemctl", "--user"};
    argv.insert(argv.end(), args.begin(), args.end());
    process::Options options;
    options.capture_stdout = false;
    auto ran = TRY(process::run(argv, options));
    if (ran.success()) return {};
    return fail("systemctl --user " + join(args, " ") + ": " +
                std::string(process::trim(process::lossy_utf8(ran.err))));
}

Status restart_unit(std::string_view label) { return systemctl({"restart", unit_name(label)}); }

std::optional<long> main_pid(std::string_view label) {
    process::Options options;
    options.capture_stderr = false;
    auto ran = process::run({"systemctl", "--user", "show", "-p", "MainPID", "--value", unit_name(label)}, options);
    if (!ran || !ran->success()) return std::nullopt;
    const std::string out = process::lossy_utf8(ran->out);
    const std::string_view text = process::trim(out);
    long pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return pid;
}

SystemdServices::SystemdServices(fs::path unit_dir, fs::path autostart_dir)
    : unit_dir_(std::move(unit_dir)), autostart_dir_(std::move(autostart_dir)) {}

Status SystemdServices::install_unit(const ServiceUnit& unit) {
    auto text = TRY(unit_file(unit));
    TRY(make_folder(unit_dir_));
    const std::string name = unit_name(unit.label);
    TRY(write_file(unit_dir_ / name, text));
    TRY(systemctl({"daemon-reload"}));
    TRY(systemctl({"enable", name}));
    return systemctl({"restart", name});
}

Status SystemdServices::install_autostart(std::string_view label, const fs::path& program) {
    auto text = TRY(autostart_entry(label, program));
    TRY(make_folder(autostart_dir_));
    return write_file(autostart_dir_ / entry_name(label), text);
}

Status SystemdServices::restart(std::string_view label) { return restart_unit(label); }

bool SystemdServices::is_active(std::string_view label) {
    process::Options options;
    options.capture_stdout = false;
    options.capture_stderr = false;
    auto ran = process::run({"systemctl", "--user", "is-active", "--quiet", unit_name(label)}, options);
    return ran && ran->success();
}

bool SystemdServices::autostart_exists(std::string_view label) {
    struct stat st {};
    return ::stat((autostart_dir_ / entry_name(label)).c_str(), &st) == 0;
}

Status SystemdServices::remove(std::string_view label) {
    const fs::path entry = autostart_dir_ / entry_name(label);
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT) {
        const int error = errno;
        return fail(os_error_text(error));
    }
    const std::string name = unit_name(label);
    const fs::path unit = unit_dir_ / name;
    struct stat st {};
    if (::stat(unit.c_str(), &st) != 0) return {};
    process::Options quiet;
    quiet.capture_stdout = false;
    quiet.capture_stderr = false;
    (void)process::run({"systemctl", "--user", "disable", "--now", name}, quiet);
    if (::unlink(unit.c_str()) != 0) {
        const int error = errno;
        return fail(os_error_text(error));
    }
    return systemctl({"daemon-reload"});
}

}  // namespace corvane::services
