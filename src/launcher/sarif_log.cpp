// Writing the tree's SARIF log (see sarif_log.hpp): the rules and the tool's description as the
// library's results name them (support/sarif_rules.hpp), the launcher's invocation, the results
// of each process as it wrote them, and the processes themselves in the run's properties. Written
// beside its name and renamed into it, so that a reader never meets half a log.
#include "launcher/sarif_log.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "support/sarif_rules.hpp"

namespace qv::launcher {

namespace {

namespace sarif = qv::detail::sarif;

struct Out {
    std::string &text;
    void raw(const char *data, size_t size) { text.append(data, size); }
};

void string_to(std::string &text, const std::string &value) {
    Out out{text};
    sarif::string_to(out, value.c_str());
}

std::string signal_name(int signal_number) {
    const char *abbreviation = sigabbrev_np(signal_number);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                   : "signal " + std::to_string(signal_number);
}

// A result line as a process wrote it: one JSON object. Anything else (a line cut by a process
// that died while writing) is left out.
bool whole_object(std::string_view line) {
    return line.size() >= 2 && line.front() == '{' && line.back() == '}';
}

} // namespace

bool write_sarif_log(const std::string &path, const LoggedRun &run,
                     const std::vector<LoggedProcess> &processes, const char *version,
                     std::string *error) {
    std::string text;
    Out out{text};
    sarif::log_head_to(out, version, run.root.c_str());
    text += "\"invocations\":[{\"executionSuccessful\":true,\"arguments\":[";
    for (size_t i = 0; i < run.arguments.size(); ++i) {
        text += i == 0 ? "" : ",";
        string_to(text, run.arguments[i]);
    }
    text += "]";
    if (run.signal != 0) {
        text += ",\"exitSignalName\":";
        string_to(text, signal_name(run.signal));
        text += ",\"exitSignalNumber\":" + std::to_string(run.signal);
    } else {
        text += ",\"exitCode\":" + std::to_string(run.exit_code);
    }
    if (!run.root.empty()) {
        text += ",\"workingDirectory\":{\"uri\":\"file://";
        sarif::uri_path_to(out, run.root.c_str());
        text += run.root.back() == '/' ? "\"}" : "/\"}";
    }
    text += "}],\n\"results\":[";
    const char *separator = "\n";
    for (const LoggedProcess &process : processes) {
        for (const std::string &result : process.results) {
            if (whole_object(result)) {
                text.append(separator).append(result);
                separator = ",\n";
            }
        }
    }
    text += "\n],\n\"properties\":{\"processes\":[";
    separator = "\n";
    for (const LoggedProcess &process : processes) {
        text.append(separator).append("{\"program\":");
        string_to(text, process.program);
        text += ",\"pid\":" + std::to_string(process.pid) + ",\"verdict\":";
        string_to(text, process.verdict);
        if (process.blocks > 0) {
            text += ",\"bytes\":" + std::to_string(process.bytes) +
                    ",\"blocks\":" + std::to_string(process.blocks);
        }
        text += "}";
        separator = ",\n";
    }
    text += "\n]}}]}\n";

    std::string aside = path + ".part";
    std::FILE *file = std::fopen(aside.c_str(), "we");
    if (file == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    int write_error = errno;
    if (std::fclose(file) != 0 && written) {
        written = false;
        write_error = errno;
    }
    if (!written || std::rename(aside.c_str(), path.c_str()) != 0) {
        *error = std::strerror(written ? errno : write_error);
        std::remove(aside.c_str());
        return false;
    }
    return true;
}

} // namespace qv::launcher
