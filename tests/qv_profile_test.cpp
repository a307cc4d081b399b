// The heap profile, end to end: a program of known behaviour (helpers/profile_program.c) runs in a
// child process with QV_PROFILE set, tracked through the redirect or plain under the preload, with
// and without call stacks; its folded files and text summary must give exactly its numbers, stack
// by stack, and its picture must parse as XML with frames as wide as the peak's bytes say.
#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "qv_memory_debug.h"

extern char **environ;

namespace {

constexpr int64_t kTenMiB = 10 * 1024 * 1024;

struct Outcome {
    int status; // the exit status, or -1 when the child did not exit normally
    std::string err;
};

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `argv` with the parent's environment less every QV_ variable, plus `variables`, for at
// most 60 seconds.
Outcome run(const std::vector<std::string> &argv, const std::vector<std::string> &variables) {
    std::vector<std::string> environment;
    for (char **variable = environ; *variable != nullptr; ++variable) {
        std::string text = *variable;
        if (text.rfind("QV_", 0) != 0 && text.rfind("LD_PRELOAD=", 0) != 0) {
            environment.push_back(text);
        }
    }
    // A preload is given to the program alone, through env, so that timeout writes no profile.
    std::vector<std::string> command = {"timeout", "60"};
    for (const std::string &variable : variables) {
        if (variable.rfind("LD_PRELOAD=", 0) == 0) {
            command.insert(command.end(), {"env", variable});
        } else {
            environment.push_back(variable);
        }
    }
    std::vector<char *> envp;
    for (std::string &variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    command.insert(command.end(), argv.begin(), argv.end());
    std::vector<char *> args;
    for (std::string &arg : command) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);

    std::string err_path = testing::TempDir() + "qv_profile_err_XXXXXX";
    int err_fd = mkstemp(err_path.data());
    EXPECT_GE(err_fd, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    pid_t child = 0;
    int spawned = posix_spawnp(&child, "timeout", &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    int status = 0;
    waitpid(child, &status, 0);
    close(err_fd);
    Outcome outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(err_path)};
    unlink(err_path.c_str());
    return outcome;
}

// A folded file: each line's frames (outermost first) and value.
struct Folded {
    std::vector<std::pair<std::vector<std::string>, int64_t>> lines;

    // The value of the one line whose innermost frame is `function`'s; -1 when there is none.
    int64_t of(const std::string &function) const {
        int64_t found = -1;
        for (const auto &[frames, value] : lines) {
            if (frames.back().rfind(function + " (", 0) == 0) {
                EXPECT_EQ(found, -1) << "two lines end in " << function;
                found = value;
            }
        }
        return found;
    }
};

Folded read_folded(const std::string &path) {
    Folded folded;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        size_t space = line.rfind(' ');
        EXPECT_NE(space, std::string::npos) << line;
        std::vector<std::string> frames;
        std::string rest = line.substr(0, space);
        for (size_t start = 0;;) {
            size_t end = rest.find(';', start);
            frames.push_back(rest.substr(start, end - start));
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        folded.lines.emplace_back(frames, std::stoll(line.substr(space + 1)));
    }
    return folded;
}

// The text summary's line for the stack whose innermost frame is `function`'s, in the section
// whose heading begins with `heading`; empty when there is none.
std::string summary_line(const std::string &text, const std::string &heading,
                         const std::string &function) {
    size_t section = text.find("\n" + heading);
    if (section == std::string::npos) {
        return "";
    }
    size_t end = text.find("\n\n", section + 1);
    std::istringstream in(text.substr(section + 1, end - section - 1));
    std::string line;
    std::string measure;
    while (std::getline(in, line)) {
        if (line.rfind("  ", 0) == 0 && line.rfind("      ", 0) != 0) {
            measure = line;
        } else if (line.rfind("      #0 " + function + " (", 0) == 0) {
            return measure;
        }
    }
    return "";
}

struct Case {
    const char *name;
    bool preload;
    const char *stacks; // QV_STACKS
};

class ProfileOfKnownProgram : public testing::TestWithParam<Case> {};

TEST_P(ProfileOfKnownProgram, GivesItsNumbersByStack) {
    const Case &c = GetParam();
    if (c.preload && std::string(QV_PROFILE_PRELOAD).empty()) {
        GTEST_SKIP() << "libqv_preload.so is not built beside a sanitizer";
    }
    std::string base = testing::TempDir() + "qv_profile_" + c.name + "_%p";
    std::vector<std::string> variables = {"QV_PROFILE=" + base,
                                          std::string("QV_STACKS=") + c.stacks};
    std::vector<std::string> argv = {c.preload ? QV_PROFILE_PROGRAM_PLAIN : QV_PROFILE_PROGRAM};
    if (c.preload) {
        variables.push_back(std::string("LD_PRELOAD=") + QV_PROFILE_PRELOAD);
    }
    // Files an earlier run left are not this run's.
    std::string prefix = "qv_profile_" + std::string(c.name) + "_";
    for (const auto &file : std::filesystem::directory_iterator(testing::TempDir())) {
        if (file.path().filename().string().rfind(prefix, 0) == 0) {
            std::filesystem::remove(file.path());
        }
    }
    Outcome outcome = run(argv, variables);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // The child's process id stands in the path of every file it wrote.
    std::string written;
    for (const auto &file : std::filesystem::directory_iterator(testing::TempDir())) {
        std::string name = file.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && name.size() > prefix.size() &&
            name.ends_with(".peak.folded") &&
            name.substr(prefix.size(), name.size() - prefix.size() - 12)
                    .find_first_not_of("0123456789") == std::string::npos) {
            written = file.path().string();
            written.resize(written.size() - 12);
        }
    }
    ASSERT_FALSE(written.empty()) << outcome.err;
    for (const char *suffix : {".peak.folded", ".allocations.folded", ".temporary.folded",
                               ".lost.folded", ".reachable.folded", ".txt", ".svg"}) {
        EXPECT_TRUE(std::filesystem::exists(written + suffix)) << suffix;
    }
    EXPECT_EQ(outcome.err.find("qv: profile"), std::string::npos) << outcome.err;

    Folded peak = read_folded(written + ".peak.folded");
    Folded allocations = read_folded(written + ".allocations.folded");
    Folded temporary = read_folded(written + ".temporary.folded");
    Folded lost = read_folded(written + ".lost.folded");
    Folded reachable = read_folded(written + ".reachable.folded");
    EXPECT_EQ(peak.of("keep_ten_mib"), kTenMiB);
    EXPECT_EQ(peak.of("leak_three"), 3000);
    EXPECT_EQ(peak.of("make_temporaries"), -1);
    EXPECT_EQ(allocations.of("keep_ten_mib"), 1);
    EXPECT_EQ(allocations.of("make_temporaries"), 100000);
    EXPECT_EQ(allocations.of("leak_three"), 3);
    EXPECT_EQ(temporary.of("make_temporaries"), 100000);
    EXPECT_EQ(temporary.of("keep_ten_mib"), -1);
    EXPECT_EQ(temporary.of("leak_three"), -1);
    // Of the three blocks left at exit, the global sink still points to the last.
    EXPECT_EQ(lost.of("leak_three"), 2000);
    EXPECT_EQ(reachable.of("leak_three"), 1000);
    for (const char *function : {"keep_ten_mib", "make_temporaries"}) {
        EXPECT_EQ(lost.of(function), -1) << function;
        EXPECT_EQ(reachable.of(function), -1) << function;
    }
    if (std::string(c.stacks) != "0") {
        // Every one of the program's stacks reaches down to main.
        for (const auto &[frames, value] : allocations.lines) {
            if (frames.back().find("profile_program.c") != std::string::npos) {
                EXPECT_GE(frames.size(), 2u);
            }
        }
    }

    std::string text = read_file(written + ".txt");
    EXPECT_EQ(summary_line(text, "Bytes live at the peak", "keep_ten_mib")
                  .rfind("  10485760 bytes (10.0 MiB) in 1 block, ", 0),
              0u)
        << text;
    EXPECT_EQ(summary_line(text, "Allocations made", "make_temporaries")
                  .rfind("  100000 allocations of 3200000 bytes (3.1 MiB) in all, ", 0),
              0u)
        << text;
    EXPECT_EQ(summary_line(text, "Temporary allocations", "make_temporaries")
                  .rfind("  100000 temporary of 100000 allocations, ", 0),
              0u)
        << text;
    EXPECT_EQ(summary_line(text, "Bytes lost at exit", "leak_three")
                  .rfind("  2000 bytes (2.0 KiB) in 2 blocks, ", 0),
              0u)
        << text;
    EXPECT_EQ(summary_line(text, "Bytes still reachable at exit", "leak_three")
                  .rfind("  1000 bytes (1000 bytes) in 1 block, ", 0),
              0u)
        << text;
    EXPECT_EQ(summary_line(text, "Bytes lost at exit", "keep_ten_mib"), "") << text;
    EXPECT_NE(text.find("\nat exit: 3000 bytes (2.9 KiB) in 3 blocks live: 2000 bytes (2.0 KiB) "
                        "in 2 blocks lost, 1000 bytes in 1 block still reachable\n"),
              std::string::npos)
        << text;
    EXPECT_FALSE(std::filesystem::exists(written + ".leaked.folded"));
}

INSTANTIATE_TEST_SUITE_P(Runs, ProfileOfKnownProgram,
                         testing::Values(Case{"tracked_sites", false, "0"},
                                         Case{"tracked_stacks", false, "16"},
                                         Case{"preloaded_stacks", true, "16"}),
                         [](const testing::TestParamInfo<Case> &param) {
                             return param.param.name;
                         });

// Runs the program with QV_PROFILE (and `variables`) and returns the base path it wrote to.
std::string profile_of(const std::string &program, const std::string &name,
                       std::vector<std::string> variables,
                       std::vector<std::string> arguments = {}) {
    std::string base = testing::TempDir() + "qv_profile_" + name;
    variables.push_back("QV_PROFILE=" + base);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Outcome outcome = run(argv, variables);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return base;
}

// The program's own lines of a folded file, by innermost function, from main inwards: the frames
// outside main lie in the C library and the program's start, which the two builds name by their
// own module.
std::map<std::string, std::pair<std::vector<std::string>, int64_t>>
own_lines(const Folded &folded) {
    std::map<std::string, std::pair<std::vector<std::string>, int64_t>> own;
    for (const auto &line : folded.lines) {
        const std::string &innermost = line.first.back();
        for (const char *function : {"keep_ten_mib", "make_temporaries", "leak_three"}) {
            if (innermost.rfind(std::string(function) + " (", 0) == 0) {
                auto main = std::find_if(
                    line.first.begin(), line.first.end(),
                    [](const std::string &frame) { return frame.rfind("main (", 0) == 0; });
                own[function] = {std::vector<std::string>(main, line.first.end()), line.second};
            }
        }
    }
    return own;
}

TEST(Profile, PreloadedAndTrackedAgree) {
    if (std::string(QV_PROFILE_PRELOAD).empty()) {
        GTEST_SKIP() << "libqv_preload.so is not built beside a sanitizer";
    }
    std::string tracked = profile_of(QV_PROFILE_PROGRAM, "agree_tracked", {"QV_STACKS=16"});
    std::string preloaded =
        profile_of(QV_PROFILE_PROGRAM_PLAIN, "agree_preloaded",
                   {"QV_STACKS=16", std::string("LD_PRELOAD=") + QV_PROFILE_PRELOAD});
    for (const char *measure : {".peak.folded", ".allocations.folded", ".temporary.folded",
                                ".lost.folded", ".reachable.folded"}) {
        auto left = own_lines(read_folded(tracked + measure));
        auto right = own_lines(read_folded(preloaded + measure));
        EXPECT_FALSE(left.empty()) << measure;
        EXPECT_EQ(left, right) << measure;
    }
}

TEST(Profile, FromCodeWhileTheProgramRuns) {
    std::string mid = testing::TempDir() + "qv_profile_mid";
    for (const char *suffix : {".lost.folded", ".reachable.folded", ".txt"}) {
        std::remove((mid + suffix).c_str());
    }
    std::string base = profile_of(QV_PROFILE_PROGRAM, "from_code", {}, {mid});
    // Written before the 10 MiB were released: they were still live then, and reachable from
    // main's frame; and not at exit. The program went on, so its text says "now".
    Folded lost_during = read_folded(mid + ".lost.folded");
    Folded reachable_during = read_folded(mid + ".reachable.folded");
    EXPECT_EQ(reachable_during.of("keep_ten_mib"), kTenMiB);
    EXPECT_EQ(lost_during.of("keep_ten_mib"), -1);
    EXPECT_EQ(lost_during.of("leak_three"), 2000);
    EXPECT_EQ(reachable_during.of("leak_three"), 1000);
    EXPECT_NE(read_file(mid + ".txt")
                  .find("\nnow: 10488760 bytes (10.0 MiB) in 4 blocks live: 2000 bytes (2.0 KiB) "
                        "in 2 blocks lost, 10486760 bytes (10.0 MiB) in 2 blocks still "
                        "reachable\n"),
              std::string::npos)
        << read_file(mid + ".txt");
    Folded lost_at_exit = read_folded(base + ".lost.folded");
    Folded reachable_at_exit = read_folded(base + ".reachable.folded");
    EXPECT_EQ(reachable_at_exit.of("keep_ten_mib"), -1);
    EXPECT_EQ(lost_at_exit.of("leak_three"), 2000);
    EXPECT_EQ(reachable_at_exit.of("leak_three"), 1000);
}

// Temporary is a matter of each thread's own sequence: four threads making temporary blocks at
// once, their links and unlinks interleaved under the one lock, still made only temporary ones.
TEST(Profile, TemporaryBlocksAreCountedPerThread) {
    std::string base = profile_of(QV_PROFILE_PROGRAM, "threads", {}, {"--threads"});
    EXPECT_EQ(read_folded(base + ".allocations.folded").of("make_temporaries"), 400000);
    EXPECT_EQ(read_folded(base + ".temporary.folded").of("make_temporaries"), 400000);
    EXPECT_EQ(read_folded(base + ".lost.folded").of("make_temporaries"), -1);
    EXPECT_EQ(read_folded(base + ".reachable.folded").of("make_temporaries"), -1);
}

TEST(Profile, UnwritablePathIsSaidAndChangesNoStatus) {
    Outcome outcome = run({QV_PROFILE_PROGRAM}, {"QV_PROFILE=/nonexistent-qv-dir/profile"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_NE(outcome.err.find("qv: profile: can't write /nonexistent-qv-dir/profile.svg: No "
                               "such file or directory"),
              std::string::npos)
        << outcome.err;
}

TEST(Profile, FromCodeRefusesWhatItCannotDo) {
    errno = 0;
    EXPECT_FALSE(qv_memory_profile(nullptr));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_FALSE(qv_memory_profile(""));
    EXPECT_EQ(errno, EINVAL);
    // This process began without QV_PROFILE: no profile was kept, and no file is written.
    std::string base = testing::TempDir() + "qv_profile_not_kept";
    errno = 0;
    EXPECT_FALSE(qv_memory_profile(base.c_str()));
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_NE(access((base + ".svg").c_str(), F_OK), 0);
}

// --- the picture ---

std::string attribute(xmlNode *node, const char *name) {
    xmlChar *value = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
    std::string text = value != nullptr ? reinterpret_cast<const char *>(value) : "";
    xmlFree(value);
    return text;
}

void collect(xmlNode *node, const char *element, std::vector<xmlNode *> *found) {
    for (xmlNode *at = node; at != nullptr; at = at->next) {
        if (at->type == XML_ELEMENT_NODE &&
            xmlStrcmp(at->name, reinterpret_cast<const xmlChar *>(element)) == 0) {
            found->push_back(at);
        }
        collect(at->children, element, found);
    }
}

// Each level of a graph's frames together is as wide as the values of the folded lines that
// reach it (`plot` wide in all at its root); every frame has its tooltip, which goes to
// `tooltips`.
void check_graph(xmlNode *graph,
                 const std::vector<std::pair<std::vector<std::string>, int64_t>> &lines,
                 double plot, std::vector<std::string> *tooltips) {
    int64_t total = 0;
    size_t deepest = 0;
    for (const auto &[frames, value] : lines) {
        total += value;
        deepest = std::max(deepest, frames.size());
    }
    std::vector<double> expected(deepest + 1, 0.0);
    expected[0] = total > 0 ? plot : 0.0;
    for (const auto &[frames, value] : lines) {
        for (size_t level = 1; level <= frames.size(); ++level) {
            expected[level] += plot * static_cast<double>(value) / static_cast<double>(total);
        }
    }
    std::vector<xmlNode *> rects;
    collect(graph->children, "rect", &rects);
    std::vector<double> widths(deepest + 1, 0.0);
    for (xmlNode *rect : rects) {
        if (attribute(rect, "class") != "frame") {
            continue;
        }
        size_t level = std::stoul(attribute(rect, "data-depth"));
        if (level > deepest) {
            ADD_FAILURE() << "a frame deeper than any stack";
            continue;
        }
        widths[level] += std::stod(attribute(rect, "width"));
        // Every frame carries its tooltip, the frame's name first.
        std::vector<xmlNode *> titles;
        collect(rect->parent->children, "title", &titles);
        if (titles.size() != 1) {
            ADD_FAILURE() << "a frame without its tooltip";
            continue;
        }
        xmlChar *title = xmlNodeGetContent(titles[0]);
        tooltips->emplace_back(reinterpret_cast<const char *>(title));
        xmlFree(title);
    }
    for (size_t level = 0; level <= deepest; ++level) {
        EXPECT_NEAR(widths[level], expected[level], 0.01 * static_cast<double>(level + 1))
            << "level " << level;
    }
}

// The picture of the profile at `base` parses as XML, fetches and runs nothing, and in each of its
// two graphs each level's frames together are as wide as the bytes of the stacks that reach that
// level: the peak's, and the live ones' under a root for the lost and one for the still
// reachable; every frame has its tooltip. Answers the tooltips' texts.
std::vector<std::string> check_picture(const std::string &base) {
    std::vector<std::string> tooltips;
    Folded peak = read_folded(base + ".peak.folded");
    EXPECT_FALSE(peak.lines.empty());
    xmlDoc *document = xmlReadFile((base + ".svg").c_str(), nullptr, XML_PARSE_NONET);
    EXPECT_NE(document, nullptr) << "not well-formed XML";
    xmlNode *root = document != nullptr ? xmlDocGetRootElement(document) : nullptr;
    if (root == nullptr) {
        ADD_FAILURE() << "no root element";
        return tooltips;
    }
    EXPECT_STREQ(reinterpret_cast<const char *>(root->name), "svg");
    double width = std::stod(attribute(root, "width"));
    EXPECT_GT(std::stod(attribute(root, "height")), 0.0);
    // Nothing fetched from anywhere: the one script is the picture's own, inline, and the only
    // address in the file is the SVG namespace's.
    std::vector<xmlNode *> scripts;
    collect(root, "script", &scripts);
    EXPECT_EQ(scripts.size(), 1u);
    for (xmlNode *script : scripts) {
        EXPECT_TRUE(attribute(script, "href").empty() && attribute(script, "src").empty());
    }
    std::string svg = read_file(base + ".svg");
    EXPECT_EQ(svg.find("href"), std::string::npos);
    for (size_t at = svg.find("://"); at != std::string::npos; at = svg.find("://", at + 3)) {
        EXPECT_EQ(svg.compare(at - 4, 26, "http://www.w3.org/2000/svg"), 0)
            << svg.substr(at - 8, 40);
    }

    // Two graphs: the peak's, and the live bytes', whose first level names the kind of bytes.
    std::vector<xmlNode *> groups;
    collect(root, "g", &groups);
    std::vector<xmlNode *> graphs;
    for (xmlNode *group : groups) {
        if (attribute(group, "class") == "graph") {
            graphs.push_back(group);
        }
    }
    EXPECT_EQ(graphs.size(), 2u);
    if (graphs.size() != 2) {
        xmlFreeDoc(document);
        return tooltips;
    }
    std::vector<std::pair<std::vector<std::string>, int64_t>> live;
    for (const char *kind : {"lost", "reachable"}) {
        std::string root_name = std::string(kind) == "lost" ? "[lost]" : "[still reachable]";
        for (auto line : read_folded(base + "." + kind + ".folded").lines) {
            line.first.insert(line.first.begin(), root_name);
            live.push_back(line);
        }
    }
    check_graph(graphs[0], peak.lines, width - 20.0, &tooltips);
    check_graph(graphs[1], live, width - 20.0, &tooltips);
    // The timeline: at least 200 samples (two corners each).
    std::vector<xmlNode *> polygons;
    collect(root, "polygon", &polygons);
    EXPECT_EQ(polygons.size(), 1u);
    if (!polygons.empty()) {
        std::string points = attribute(polygons[0], "points");
        EXPECT_GE(std::count(points.begin(), points.end(), ' '), 400);
    }
    xmlFreeDoc(document);
    return tooltips;
}

// The blocks live at exit are split as the exit gate splits them, in the text, the folded files
// and the picture: one lost and one still reachable block, each of a stack of its own.
TEST(Profile, LiveBlocksAtExitAreLostOrStillReachable) {
    // Files an earlier run (or an earlier build) left are not this run's.
    for (const auto &file : std::filesystem::directory_iterator(testing::TempDir())) {
        if (file.path().filename().string().rfind("qv_profile_one_of_each.", 0) == 0) {
            std::filesystem::remove(file.path());
        }
    }
    std::string base =
        profile_of(QV_PROFILE_PROGRAM, "one_of_each", {"QV_STACKS=16"}, {"--one-of-each"});
    EXPECT_FALSE(std::filesystem::exists(base + ".leaked.folded"));
    Folded lost = read_folded(base + ".lost.folded");
    Folded reachable = read_folded(base + ".reachable.folded");
    ASSERT_EQ(lost.lines.size(), 1u);
    ASSERT_EQ(reachable.lines.size(), 1u);
    EXPECT_EQ(lost.of("lose_one"), 1111);
    EXPECT_EQ(reachable.of("keep_one"), 2222);
    for (const Folded *folded : {&lost, &reachable}) {
        const std::vector<std::string> &frames = folded->lines[0].first;
        ASSERT_GE(frames.size(), 2u);
        EXPECT_EQ(frames[frames.size() - 2].rfind("main (helpers/profile_program.c:", 0), 0u);
    }

    std::istringstream text(read_file(base + ".txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    auto following = [&lines](const std::string &first, size_t count) {
        auto at = std::find(lines.begin(), lines.end(), first);
        if (at == lines.end()) {
            return std::vector<std::string>{};
        }
        size_t end = std::min(lines.size(), static_cast<size_t>(at - lines.begin()) + count);
        return std::vector<std::string>(at, lines.begin() + static_cast<ptrdiff_t>(end));
    };
    EXPECT_EQ(following("at exit: 3333 bytes (3.3 KiB) in 2 blocks live: 1111 bytes (1.1 KiB) in "
                        "1 block lost, 2222 bytes (2.2 KiB) in 1 block still reachable",
                        1)
                  .size(),
              1u)
        << read_file(base + ".txt");
    EXPECT_EQ(following("Bytes lost at exit (directly or indirectly: no pointer of the program "
                        "reaches them): 1111 in all, top 1 of 1 stacks",
                        3),
              (std::vector<std::string>{"Bytes lost at exit (directly or indirectly: no pointer "
                                        "of the program reaches them): 1111 in all, top 1 of 1 "
                                        "stacks",
                                        "  1111 bytes (1.1 KiB) in 1 block, 100.0 %",
                                        "      #0 lose_one (helpers/profile_program.c:45)"}))
        << read_file(base + ".txt");
    EXPECT_EQ(following("Bytes still reachable at exit (live, and reached from a pointer of the "
                        "program): 2222 in all, top 1 of 1 stacks",
                        3),
              (std::vector<std::string>{"Bytes still reachable at exit (live, and reached from a "
                                        "pointer of the program): 2222 in all, top 1 of 1 stacks",
                                        "  2222 bytes (2.2 KiB) in 1 block, 100.0 %",
                                        "      #0 keep_one (helpers/profile_program.c:52)"}))
        << read_file(base + ".txt");

    // The picture's live graph: "all" of 3333 bytes, below it a root for each kind, each over
    // its own stack, as wide as its bytes.
    xmlDoc *document = xmlReadFile((base + ".svg").c_str(), nullptr, XML_PARSE_NONET);
    ASSERT_NE(document, nullptr);
    std::vector<xmlNode *> groups;
    collect(xmlDocGetRootElement(document), "g", &groups);
    std::vector<xmlNode *> graphs;
    for (xmlNode *group : groups) {
        if (attribute(group, "class") == "graph") {
            graphs.push_back(group);
        }
    }
    ASSERT_EQ(graphs.size(), 2u);
    std::vector<xmlNode *> rects;
    collect(graphs[1]->children, "rect", &rects);
    std::map<std::string, std::pair<int64_t, double>> first_level; // name: bytes, width
    std::map<std::string, std::string> innermost_below;            // kind's root: innermost frame
    std::string kind;
    for (xmlNode *rect : rects) {
        std::string depth = attribute(rect, "data-depth");
        std::string name = attribute(rect, "data-n");
        if (depth == "0") {
            EXPECT_EQ(name, "all");
            EXPECT_EQ(attribute(rect, "data-v"), "3333");
            EXPECT_NEAR(std::stod(attribute(rect, "width")), 1180.0, 0.01);
        } else if (depth == "1") {
            kind = name;
            first_level[name] = {std::stoll(attribute(rect, "data-v")),
                                 std::stod(attribute(rect, "width"))};
        } else {
            innermost_below[kind] = name; // frames are written outermost first, depth first
        }
    }
    ASSERT_EQ(first_level.size(), 2u);
    EXPECT_EQ(first_level["[lost]"].first, 1111);
    EXPECT_NEAR(first_level["[lost]"].second, 1180.0 * 1111 / 3333, 0.01);
    EXPECT_EQ(first_level["[still reachable]"].first, 2222);
    EXPECT_NEAR(first_level["[still reachable]"].second, 1180.0 * 2222 / 3333, 0.01);
    EXPECT_EQ(innermost_below["[lost]"].rfind("lose_one (", 0), 0u);
    EXPECT_EQ(innermost_below["[still reachable]"].rfind("keep_one (", 0), 0u);
    xmlFreeDoc(document);
    std::string svg = read_file(base + ".svg");
    EXPECT_NE(svg.find("Bytes live at exit: 3.3 KiB, <tspan fill=\"#b00\">1.1 KiB lost</tspan> "
                       "and <tspan fill=\"#2060b0\">2.2 KiB still reachable</tspan>"),
              std::string::npos);
}

TEST(Profile, PictureIsXmlWithFramesAsWideAsThePeak) {
    std::string base = profile_of(QV_PROFILE_PROGRAM, "picture", {"QV_STACKS=16"});
    std::vector<std::string> tooltips = check_picture(base);
    EXPECT_TRUE(std::any_of(tooltips.begin(), tooltips.end(), [](const std::string &tooltip) {
        return tooltip.rfind("keep_ten_mib (helpers/profile_program.c:", 0) == 0;
    }));
    // The peak is marked at the moment the flame graph shows.
    EXPECT_NE(read_file(base + ".svg").find("<title>peak: 10488760 bytes"), std::string::npos);
}

// A stack that the recorded depth cut short is drawn and folded under one root of its own, so
// that the kept outer frames of stacks cut at different depths do not stand as roots beside the
// whole ones; a stack that reaches the start of the process or of its thread stays as it is.
TEST(Profile, StacksCutShortStandUnderOneRoot) {
    for (const char *depth : {"QV_STACKS=2", "QV_STACKS=32"}) {
        SCOPED_TRACE(depth);
        bool shallow = std::string(depth) == "QV_STACKS=2";
        std::string base = profile_of(QV_PROFILE_PROGRAM, "cut", {depth});
        Folded peak = read_folded(base + ".peak.folded");
        std::set<std::string> roots;
        for (const auto &[frames, value] : peak.lines) {
            roots.insert(frames.front());
        }
        EXPECT_EQ(roots.count("[stack cut short]"), shallow ? 1u : 0u);
        std::vector<std::string> keep;
        for (const auto &[frames, value] : peak.lines) {
            if (frames.back().rfind("keep_ten_mib (", 0) == 0) {
                keep = frames;
            }
        }
        ASSERT_FALSE(keep.empty());
        if (shallow) {
            EXPECT_EQ(keep.front(), "[stack cut short]");
        } else {
            EXPECT_EQ(keep.front().rfind("_start (", 0), 0u) << keep.front();
        }
        EXPECT_EQ(read_file(base + ".svg").find("data-n=\"[stack cut short]\"") !=
                      std::string::npos,
                  shallow);
    }
}

// The timeline halves its samples when they are full, each new one keeping the most of the two
// it stands for: a peak of a moment at the very start, then 200,000 links and unlinks (the
// samples halved again and again), and the line still reaches the peak marked on it.
TEST(Profile, TimelineKeepsItsPeakWhenItsSamplesAreHalved) {
    std::string base = profile_of(QV_PROFILE_PROGRAM, "spike", {}, {"--spike"});
    xmlDoc *document = xmlReadFile((base + ".svg").c_str(), nullptr, XML_PARSE_NONET);
    ASSERT_NE(document, nullptr);
    xmlNode *root = xmlDocGetRootElement(document);
    std::vector<xmlNode *> polygons;
    std::vector<xmlNode *> circles;
    collect(root, "polygon", &polygons);
    collect(root, "circle", &circles);
    ASSERT_EQ(polygons.size(), 1u);
    ASSERT_EQ(circles.size(), 1u);
    double peak_y = std::stod(attribute(circles[0], "cy"));
    double top = 1e9;
    std::istringstream points(attribute(polygons[0], "points"));
    std::string point;
    size_t count = 0;
    while (points >> point) {
        top = std::min(top, std::stod(point.substr(point.find(',') + 1)));
        ++count;
    }
    xmlFreeDoc(document);
    EXPECT_GE(count, 400u);
    EXPECT_NEAR(top, peak_y, 0.01);
    EXPECT_NE(read_file(base + ".txt").find("peak: 10485760 bytes"), std::string::npos);
}

// Frames of C++ templates: their names hold '<', '>' and '&', which the picture escapes so that
// it still parses, and its tooltips read back as the names are.
TEST(Profile, PictureOfTemplateFramesEscapesTheirNames) {
    std::string base = profile_of(QV_PROFILE_TEMPLATES, "templates", {"QV_STACKS=16"});
    std::vector<std::string> names;
    for (const auto &[frames, value] : read_folded(base + ".peak.folded").lines) {
        // By its plain name, or, where the program has the C++ runtime's demangler (as under a
        // sanitizer, whose runtime loads it), by its linkage name, which leads with the return
        // type.
        const std::string &innermost = frames.back();
        if (innermost.rfind("keep<", 0) == 0 || innermost.rfind("void keep<", 0) == 0) {
            names.push_back(frames.back());
        }
    }
    ASSERT_EQ(names.size(), 2u);
    for (const std::string &name : names) {
        EXPECT_NE(name.find('>'), std::string::npos) << name;
        EXPECT_NE(name.find('&'), std::string::npos) << name;
    }
    std::vector<std::string> tooltips = check_picture(base);
    for (const std::string &name : names) {
        EXPECT_TRUE(std::any_of(
            tooltips.begin(), tooltips.end(),
            [&name](const std::string &tooltip) { return tooltip.rfind(name + " ", 0) == 0; }))
            << name;
    }
}

// A real program under the preload: many stacks and frames, so that every table and buffer of
// the writer grows; the folded files add up to the summary's totals.
TEST(Profile, OfARealProgramUnderThePreload) {
    if (std::string(QV_PROFILE_PRELOAD).empty()) {
        GTEST_SKIP() << "libqv_preload.so is not built beside a sanitizer";
    }
    std::string base = testing::TempDir() + "qv_profile_lua";
    Outcome outcome = run(
        {"lua5.4", QV_PROFILE_LUA_SCRIPT, "2"},
        {"QV_STACKS=16", "QV_PROFILE=" + base, std::string("LD_PRELOAD=") + QV_PROFILE_PRELOAD});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    int64_t allocations = 0;
    Folded folded = read_folded(base + ".allocations.folded");
    for (const auto &line : folded.lines) {
        allocations += line.second;
    }
    EXPECT_GT(folded.lines.size(), 50u);
    std::string text = read_file(base + ".txt");
    // Appended piece by piece: GCC 12 takes "\n" + std::string for overlapping copies
    // (-Wrestrict) in an optimised build.
    std::string total = "\n";
    total += std::to_string(allocations);
    total += " allocations of ";
    EXPECT_NE(text.find(total), std::string::npos) << text.substr(0, 400);
    check_picture(base);
}

} // namespace
