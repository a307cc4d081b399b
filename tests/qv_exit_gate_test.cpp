// The exit gate and the environment read at first use, each in a child process of its own (the
// helper qv_exit_gate_child) with the environment set for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

struct Outcome {
    int status; // the exit status, or -1 when the child did not exit normally
    std::string out;
    std::string err;
    pid_t pid;
};

// How long a child may take before it counts as hung and is killed.
constexpr int kTimeLimitSeconds = 30;

// Waits for `child` at most the time limit, killing it then; its wait status, -1 when killed.
int wait_limited(pid_t child) {
    for (int waited = 0; waited < kTimeLimitSeconds * 100; ++waited) {
        int status = 0;
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        usleep(10000);
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ADD_FAILURE() << "the child hung and was killed after " << kTimeLimitSeconds << " s";
    return -1;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `program` with `arguments`, the parent's environment less every QV_ variable, plus
// `variables`, within the time limit.
Outcome run_program(const std::string &program, const std::vector<std::string> &arguments,
                    const std::map<std::string, std::string> &variables) {
    std::vector<std::string> environment;
    // An inherited variable that `variables` sets is left out: a child reads the first of two.
    for (char **variable = environ; *variable != nullptr; ++variable) {
        std::string text(*variable);
        if (text.rfind("QV_", 0) != 0 && !variables.contains(text.substr(0, text.find('=')))) {
            environment.push_back(std::move(text));
        }
    }
    for (const auto &[name, value] : variables) {
        environment.push_back(name + "=" + value);
    }
    std::vector<char *> envp;
    for (std::string &variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    std::string out_path = testing::TempDir() + "qv_exit_gate_out_XXXXXX";
    std::string err_path = testing::TempDir() + "qv_exit_gate_err_XXXXXX";
    int out_fd = mkstemp(out_path.data());
    int err_fd = mkstemp(err_path.data());
    EXPECT_GE(out_fd, 0);
    EXPECT_GE(err_fd, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out_fd);
    close(err_fd);
    Outcome outcome{-1, {}, {}, child};
    if (spawned == 0) {
        outcome.status = wait_limited(child);
    } else {
        ADD_FAILURE() << "posix_spawn: " << spawned;
    }
    outcome.out = read_file(out_path);
    outcome.err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return outcome;
}

// Runs the exit gate's helper with one scenario and its arguments.
Outcome run_child(const std::string &scenario, const std::map<std::string, std::string> &variables,
                  std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), scenario);
    return run_program(QV_EXIT_GATE_CHILD, arguments, variables);
}

// The gate's lines for the "leaks" scenario's blocks: every one of them is lost at exit, since
// nothing points to them any more.
const std::string kParseLine =
    "qv: 120 bytes in 3 blocks directly lost at src/parse.c:12 [func=parse]\n";
const std::string kMainLine = "qv: 5 bytes in 1 block directly lost at a.c:9 [func=main]\n";

std::string total_line(int64_t bytes, int64_t blocks) {
    std::string amount = std::to_string(bytes) + (bytes == 1 ? " byte in " : " bytes in ") +
                         std::to_string(blocks) + (blocks == 1 ? " block" : " blocks");
    return "qv: " + amount + " lost in all (" + std::to_string(bytes) +
           " directly, 0 indirectly); 0 bytes in 0 blocks still reachable\n";
}

std::string status_line(int status) {
    return "qv: exit status " + std::to_string(status) + " for lost memory\n";
}

const std::string kReport = kParseLine + kMainLine + total_line(125, 4);

TEST(ExitGate, ReportWritesTheGroupedReportOfTheLostBlocksToStandardError) {
    Outcome outcome = run_child("leaks", {{"QV_LEAKS", "report"}});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, kReport);
    EXPECT_EQ(outcome.out, "written before exit");
}

TEST(ExitGate, FailReportsThenExitsWith23AfterFlushingStandardOutput) {
    Outcome outcome = run_child("leaks", {{"QV_LEAKS", "fail"}});
    EXPECT_EQ(outcome.status, 23);
    EXPECT_EQ(outcome.err, kReport + status_line(23));
    EXPECT_EQ(outcome.out, "written before exit");
}

// A block whose only pointer lies on the stack of a thread still running at exit is reachable,
// however the block was made: the plain path of malloc registers its thread as every path does.
TEST(ExitGate, ABlockHeldOnlyByARunningThreadsStackIsNoLeak) {
    Outcome outcome = run_child("held_by_thread", {{"QV_LEAKS", "fail"}});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
}

// The first thread ends with pthread_exit and the last one to end runs the exit: the gate there
// sees the roots it sees at exit (the static keeps its block), with stacks on and off.
TEST(ExitGate, TheLastThreadsExitSeesTheRootsOfAnExit) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "under ThreadSanitizer a program whose first thread ends with pthread_exit "
                    "does not end, with or without qv";
#endif
    for (const char *stacks : {"0", "16"}) {
        Outcome outcome =
            run_child("main_thread_exits", {{"QV_LEAKS", "fail"}, {"QV_STACKS", stacks}});
        EXPECT_EQ(outcome.status, 0) << stacks << ": " << outcome.err;
        EXPECT_EQ(outcome.err, "") << stacks;
    }
}

// exit on a small stack: the gate's report and check run on a stack of the gate's own, so the
// program ends with the gate's status and its report, not a crash.
TEST(ExitGate, ReportsOnAnySmallStack) {
    struct Case {
        const char *kind;
        const char *stacks;
    };
    for (const Case &one : {Case{"thread128", "16"}, Case{"thread32", "0"}, Case{"coroutine", "16"},
                            Case{"altstack", "16"}}) {
        std::map<std::string, std::string> variables{{"QV_LEAKS", "fail"},
                                                     {"QV_STACKS", one.stacks}};
#if defined(__SANITIZE_THREAD__)
        // The child exits from inside a signal handler, and so runs the exit's work (the gate's
        // report among it) there: ThreadSanitizer would report each call of malloc of it.
        const char *options = std::getenv("TSAN_OPTIONS");
        variables["TSAN_OPTIONS"] =
            std::string(options != nullptr ? options : "") + ":report_signal_unsafe=0";
#endif
        Outcome outcome = run_child("small_stack", variables, {one.kind});
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer's runtime warns of the child's own switch to its coroutine, which the
        // child makes without telling it (as plain code does), before the gate's report begins.
        outcome.err.erase(0, std::min(outcome.err.find("qv: "), outcome.err.size()));
#endif
        EXPECT_EQ(outcome.status, 23) << one.kind << ": " << outcome.err;
        EXPECT_EQ(
            outcome.err.rfind("qv: 40 bytes in 1 block directly lost at s.c:1 [func=small]\n", 0),
            0u)
            << one.kind << ": " << outcome.err;
        EXPECT_NE(outcome.err.find(total_line(40, 1) + status_line(23)), std::string::npos)
            << one.kind << ": " << outcome.err;
    }
}

// A gate that cannot have the memory for its report cannot tell that nothing was lost: it says
// so and fails the exit all the same.
TEST(ExitGate, AReportRefusedItsMemoryStillFailsTheExit) {
    Outcome outcome = run_child("report_refused", {{"QV_LEAKS", "fail"}});
    EXPECT_EQ(outcome.status, 23);
    EXPECT_EQ(outcome.err, "qv: the live blocks could not be checked\n" + status_line(23));
}

// The heap profile's note of each thread's last block is none of the program's pointers: with the
// profile kept, the last block made is lost all the same.
TEST(ExitGate, TheProfilesNotesKeepNoBlockReachable) {
    std::string profile = testing::TempDir() + "qv_gate_profile_%p";
    Outcome outcome = run_child("leaks", {{"QV_LEAKS", "fail"}, {"QV_PROFILE", profile}});
    EXPECT_EQ(outcome.status, 23);
    EXPECT_EQ(outcome.err, kReport + status_line(23));
    for (const auto &file : std::filesystem::directory_iterator(testing::TempDir())) {
        if (file.path().filename().string().rfind("qv_gate_profile_", 0) == 0) {
            std::filesystem::remove(file.path());
        }
    }
}

TEST(ExitGate, IgnoredBlocksAreLeftOutAndDoNotFailTheExit) {
    struct Case {
        const char *ignore;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"parse", 23, kMainLine + total_line(5, 1) + status_line(23)},
        {"src/", 23, kMainLine + total_line(5, 1) + status_line(23)},
        {"ai", 23, kParseLine + total_line(120, 3) + status_line(23)},
        {"parse,main", 0, ""},
        {" a.c , ,arse", 0, ""},
        {",,", 23, kReport + status_line(23)},
        {"", 23, kReport + status_line(23)},
        {"nothing.c", 23, kReport + status_line(23)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("QV_LEAKS_IGNORE=") + c.ignore);
        Outcome outcome = run_child("leaks", {{"QV_LEAKS", "fail"}, {"QV_LEAKS_IGNORE", c.ignore}});
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.err, c.err);
    }
}

TEST(ExitGate, TheExitStatusIsChosenByQvLeaksExitcode) {
    struct Case {
        const char *setting; // null: unset
        int status;
        std::string complaint;
    };
    const Case cases[] = {
        {nullptr, 23, ""},
        {"7", 7, ""},
        {"255", 255, ""},
        {"0", 23, "qv: QV_LEAKS_EXITCODE=0 is not an exit status from 1 to 255\n"},
        {"x", 23, "qv: QV_LEAKS_EXITCODE=x is not an exit status from 1 to 255\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting != nullptr ? c.setting : "unset");
        std::map<std::string, std::string> variables{{"QV_LEAKS", "fail"}};
        if (c.setting != nullptr) {
            variables["QV_LEAKS_EXITCODE"] = c.setting;
        }
        Outcome outcome = run_child("leaks", variables);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.err, c.complaint + kReport + status_line(c.status));
    }
    // The report alone changes no status.
    Outcome outcome = run_child("leaks", {{"QV_LEAKS", "report"}, {"QV_LEAKS_EXITCODE", "7"}});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, kReport);
}

TEST(ExitGate, QvLeaksIgnoreAlsoMatchesTheFunctionsOfRecordedFrames) {
    // Listed whether lost or still reachable, so that only the ignore list decides what is shown.
    Outcome named =
        run_child("in_named_frame", {{"QV_LEAKS", "fail"}, {"QV_LEAKS_REACHABLE", "1"}});
    EXPECT_NE(named.err.find("keep_in_cache"), std::string::npos) << named.err;
    Outcome ignored = run_child(
        "in_named_frame",
        {{"QV_LEAKS", "fail"}, {"QV_LEAKS_REACHABLE", "1"}, {"QV_LEAKS_IGNORE", "keep_in_cache"}});
    EXPECT_EQ(ignored.status, 0);
    EXPECT_EQ(ignored.err.find("n.c:1"), std::string::npos) << ignored.err;
    EXPECT_EQ(ignored.err.find("keep_in_cache"), std::string::npos) << ignored.err;
}

// Programs close their standard streams in atexit handlers, before the gate: the gate writes to
// the copy of standard error it kept when armed, or to descriptor 2, and the status holds even
// when neither is left.
TEST(ExitGate, AClosedStandardErrorStillGetsTheReportAndTheStatus) {
    struct Case {
        const char *scenario;
        std::string err;
    };
    const Case cases[] = {
        {"closed_stderr", kReport + status_line(23)},
        {"reused_stderr_copy", kReport + status_line(23)},
        {"closed_every_stderr", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scenario);
        Outcome outcome = run_child(c.scenario, {{"QV_LEAKS", "fail"}});
        EXPECT_EQ(outcome.status, 23);
        EXPECT_EQ(outcome.err, c.err);
    }
}

TEST(ExitGate, QvLeaksOutputWritesTheReportToAFileNamedWithThePid) {
    mode_t mask = umask(022);
    std::string fixed = testing::TempDir() + "qv_gate_report.txt";
    {
        std::ofstream stale(fixed);
        stale << "a report of an earlier run, longer than this one's report will be, so that a "
                 "file that is not truncated shows it\n"
              << std::string(400, 'x') << "\n";
    }
    Outcome outcome = run_child("leaks", {{"QV_LEAKS", "fail"}, {"QV_LEAKS_OUTPUT", fixed}});
    EXPECT_EQ(outcome.status, 23);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(read_file(fixed), kReport + status_line(23));
    struct stat status {};
    ASSERT_EQ(stat(fixed.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644U);
    unlink(fixed.c_str());

    std::string pattern = testing::TempDir() + "qv_gate_%p.txt";
    outcome = run_child("leaks", {{"QV_LEAKS", "report"}, {"QV_LEAKS_OUTPUT", pattern}});
    std::string named = testing::TempDir() + "qv_gate_" + std::to_string(outcome.pid) + ".txt";
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(read_file(named), kReport);
    unlink(named.c_str());

    // A file that cannot be made: said on standard error, where the report then goes.
    std::string nowhere = testing::TempDir() + "no_such_directory/report.txt";
    outcome = run_child("leaks", {{"QV_LEAKS", "fail"}, {"QV_LEAKS_OUTPUT", nowhere}});
    EXPECT_EQ(outcome.status, 23);
    EXPECT_EQ(outcome.err, "qv: QV_LEAKS_OUTPUT=" + nowhere +
                               " cannot be written (No such file or directory); the report "
                               "follows on standard error\n" +
                               kReport + status_line(23));
    umask(mask);
}

// A forked child that ends with exit(0), as a death test's child does, is not the process that
// armed the gate: it is checked only when it asks, and then for its own blocks.
TEST(ExitGate, AForkedChildIsCheckedOnlyWithQvLeaksChildrenAndForItsOwnBlocks) {
    struct Case {
        const char *children; // null: unset
        bool own_leak;
        std::string child_status;
        std::string err;
    };
    const Case cases[] = {
        {nullptr, false, "child status 0\n", ""},
        {nullptr, true, "child status 0\n", ""},
        {"0", true, "child status 0\n", ""},
        {"1", false, "child status 0\n", ""},
        {"1", true, "child status 23\n",
         "qv: 7 bytes in 1 block directly lost at child.c:1 [func=child]\n" + total_line(7, 1) +
             status_line(23)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("QV_LEAKS_CHILDREN=") + (c.children ? c.children : "unset") +
                     (c.own_leak ? ", own leak" : ""));
        std::map<std::string, std::string> variables{{"QV_LEAKS", "fail"}};
        if (c.children != nullptr) {
            variables["QV_LEAKS_CHILDREN"] = c.children;
        }
        Outcome outcome = run_child("fork", variables,
                                    c.own_leak ? std::vector<std::string>{"own_leak"}
                                               : std::vector<std::string>{});
        EXPECT_EQ(outcome.status, 0) << "the parent released its blocks";
        EXPECT_EQ(outcome.out, c.child_status);
        EXPECT_EQ(outcome.err, c.err);
    }
}

// A shared libqv.so that a plugin brought is unloaded with it in mid-run: the gate runs at the
// host's exit, not at the unload.
TEST(ExitGate, AnUnloadedSharedLibraryDoesNotRunTheGate) {
    Outcome outcome = run_program(QV_PLUGIN_HOST, {QV_PLUGIN}, {{"QV_LEAKS", "fail"}});
    EXPECT_EQ(outcome.out, "after dlclose\n");
    EXPECT_EQ(outcome.status, 23) << "the plugin's block is lost at exit";
    EXPECT_NE(outcome.err.find("qv: 33 bytes in 1 block directly lost at plugin.c:8"),
              std::string::npos)
        << outcome.err;
}

// The report copies under the manager's lock and symbolises after it: a thread inside dlopen,
// holding the loader's lock while its library's constructor waits for the manager, is no
// deadlock.
TEST(ReportAgainstTheLoader, CompletesWhileAConstructorInsideDlopenAllocates) {
#ifdef QV_REPORT_AGAINST_DLOPEN
    Outcome outcome =
        run_program(QV_REPORT_AGAINST_DLOPEN, {QV_CONSTRUCTOR_ALLOCATES}, {{"QV_STACKS", "8"}});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "report done, library loaded\n");
#else
    GTEST_SKIP() << "malloc is replaced by the sanitizer in this build";
#endif
}

// Only lost memory fails the exit; still reachable blocks are listed when asked for.
TEST(ExitGate, StillReachableBlocksFailNothingAndAreListedWithQvLeaksReachable) {
    const std::string kept = "qv: 104 bytes in 2 blocks still reachable at k.c:3 [func=keep]\n";
    const std::string clean_total = "qv: 0 bytes in 0 blocks lost in all (0 directly, 0 "
                                    "indirectly); 104 bytes in 2 blocks still reachable\n";
    const std::string leaked_total = "qv: 125 bytes in 4 blocks lost in all (125 directly, 0 "
                                     "indirectly); 104 bytes in 2 blocks still reachable\n";
    struct Case {
        bool leaks;
        const char *reachable; // QV_LEAKS_REACHABLE, null: unset
        int status;
        std::string err;
    };
    const Case cases[] = {
        {false, nullptr, 0, ""},
        {false, "0", 0, ""},
        {false, "1", 0, kept + clean_total},
        {true, nullptr, 23, kParseLine + kMainLine + leaked_total + status_line(23)},
        {true, "1", 23, kParseLine + kMainLine + kept + leaked_total + status_line(23)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.leaks ? "leaks" : "no leaks") << ", reachable "
                                        << (c.reachable != nullptr ? c.reachable : "unset"));
        std::map<std::string, std::string> variables{{"QV_LEAKS", "fail"},
                                                     {"TEST_FAKE_REACH", "1"}};
        if (c.reachable != nullptr) {
            variables["QV_LEAKS_REACHABLE"] = c.reachable;
        }
        Outcome outcome =
            run_child("kept", variables,
                      c.leaks ? std::vector<std::string>{} : std::vector<std::string>{"no_leaks"});
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.err, c.err);
    }
}

TEST(ExitGate, NoLiveBlockMeansNoOutputAndStatusZero) {
    for (const char *gate : {"report", "fail"}) {
        SCOPED_TRACE(gate);
        Outcome outcome = run_child("none", {{"QV_LEAKS", gate}});
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.err, "");
    }
}

TEST(ExitGate, SeesWhatDestructorsOfStaticsRelease) {
    Outcome outcome = run_child("statics", {{"QV_LEAKS", "fail"}});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
}

TEST(ExitGate, UnsetEmptyOrOffChecksNothing) {
    const std::map<std::string, std::string> environments[] = {
        {}, {{"QV_LEAKS", ""}}, {{"QV_LEAKS", "off"}}, {{"QV_LEAKS_IGNORE", "x"}}};
    for (const auto &variables : environments) {
        Outcome outcome = run_child("leaks", variables);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.err, "");
    }
}

TEST(ExitGate, AnUnknownValueIsNamedAndChecksNothing) {
    Outcome outcome = run_child("leaks", {{"QV_LEAKS", "fial"}});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "qv: QV_LEAKS=fial is not report, fail or off; leaks are not checked\n");
}

TEST(FirstUseEnvironment, FillIsSwitchedOnByQvFill) {
    EXPECT_EQ(run_child("fill", {{"QV_FILL", "1"}}).out, "filled\n");
    EXPECT_EQ(run_child("fill", {{"QV_FILL", "0"}}).out, "not filled\n");
}

} // namespace
