#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/text.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "world.h"

namespace {

using platform::run_process;
using Clock = std::chrono::steady_clock;

// Waits up to five seconds for a condition that another process brings about.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Alive means present in /proc and not a zombie.
bool process_alive(const std::string& pid) {
    const auto stat = core::read_file("/proc/" + pid + "/stat");
    if (!stat) return false;
    const size_t name_end = stat->rfind(')');
    return name_end != std::string::npos && stat->substr(name_end + 2, 1) != "Z";
}

TEST(Process, CapturesOutputErrorsAndExitCode) {
    struct Case {
        std::vector<std::string> argv;
        std::string out;
        std::string err;
        int exit_code;
    };
    const std::vector<Case> cases = {
        {{"sh", "-c", "printf 'a b'; printf e >&2; exit 3"}, "a b", "e", 3},
        {{"true"}, "", "", 0},
        {{"sh", "-c", "kill -TERM $$"}, "", "", 128 + 15},
        {{"printf", "\u0928\\n"}, "\u0928\n", "", 0},
    };
    for (const auto& c : cases) {
        const auto result = run_process(c.argv, 10);
        EXPECT_EQ(result.out, c.out) << c.argv.back();
        EXPECT_EQ(result.err, c.err) << c.argv.back();
        EXPECT_EQ(result.exit_code, c.exit_code) << c.argv.back();
        EXPECT_FALSE(result.timed_out);
    }
}

// Pipes hold 64 KB: reading one stream to its end before the other, or writing all of stdin
// before reading, would block both sides for ever.
TEST(Process, LargeStreamsFlowTogetherWithoutDeadlock) {
    const auto both =
        run_process({"sh", "-c", "head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero"}, 20);
    EXPECT_EQ(both.err.size(), 1000000u);
    EXPECT_EQ(both.out.size(), 1000000u);

    std::string input;
    while (input.size() < 4'000'000) input += "line \u0928\u092e\u0938\u094d\u0924\u0947\n";
    const auto echoed = run_process({"cat"}, 20, input);
    EXPECT_EQ(echoed.exit_code, 0);
    EXPECT_TRUE(echoed.out == input) << echoed.out.size() << " of " << input.size() << " bytes";
}

TEST(Process, StdinTheProgramIgnoresDoesNotKillTheCaller) {
    const auto result = run_process({"true"}, 10, std::string(4'000'000, 'x'));
    EXPECT_EQ(result.exit_code, 0);
}

TEST(Process, TimeoutKillsTheProgramAndWhatItStarted) {
    const auto start = Clock::now();
    const auto result = run_process({"sh", "-c", "sleep 30 & echo $!; wait"}, 0.3);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.exit_code, 128 + 9);
    const std::string sleeper = core::trim(result.out);  // output before the kill is kept
    ASSERT_FALSE(sleeper.empty());
    EXPECT_TRUE(eventually([&] { return !process_alive(sleeper); })) << sleeper;
}

// Files that look like programs but are none: one without the executable mode, one with the
// mode but no format the system can run (exec itself fails).
struct NotPrograms {
    NotPrograms() {
        std::ofstream(plain) << "echo hi\n";
        std::ofstream(unrunnable) << "\x01\x02 not a program\n";
        std::filesystem::permissions(unrunnable, std::filesystem::perms::owner_exec,
                                     std::filesystem::perm_options::add);
    }
    tamvo_test::TempDir dir;
    const std::filesystem::path plain = dir.path() / "plain.txt";
    const std::filesystem::path unrunnable = dir.path() / "unrunnable";
};

TEST(Process, ProgramThatCannotStartGives127) {
    const NotPrograms files;
    const std::vector<std::vector<std::string>> cases = {
        {"tamvo-no-such-program"},
        {files.plain.string()},
        {files.unrunnable.string()},
        {files.dir.path().string()},
        {},
    };
    for (const auto& argv : cases) {
        const auto result = run_process(argv, 10);
        EXPECT_EQ(result.exit_code, 127);
        EXPECT_NE(result.err, "");
        EXPECT_FALSE(result.timed_out);
    }
}

TEST(Process, FindProgramSearchesPath) {
    const auto sh = platform::find_program("sh");
    ASSERT_TRUE(sh);
    EXPECT_TRUE(std::filesystem::path(*sh).is_absolute()) << *sh;
    EXPECT_EQ(std::filesystem::path(*sh).filename(), "sh");
    EXPECT_EQ(platform::find_program(*sh), sh);
    for (const char* missing : {"tamvo-no-such-program", "", "/tmp", "/no/such/sh"})
        EXPECT_FALSE(platform::find_program(missing)) << missing;
}

TEST(Process, SpawnDetachedStartsAProgramThatIsNotOurChild) {
    tamvo_test::TempDir dir;
    const auto mark = dir.path() / "parent.txt";
    std::string error;
    ASSERT_TRUE(platform::spawn_detached(
        {"sh", "-c", "echo $PPID > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", mark.string()}, &error))
        << error;
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(mark); }));
    const std::string our_pid = std::filesystem::read_symlink("/proc/self").string();
    EXPECT_NE(core::trim(*core::read_file(mark)), our_pid);

    const NotPrograms files;
    for (const std::string& program :
         {std::string("tamvo-no-such-program"), files.unrunnable.string()}) {
        error.clear();
        EXPECT_FALSE(platform::spawn_detached({program}, &error));
        EXPECT_NE(error.find(program), std::string::npos) << error;
    }
    EXPECT_FALSE(platform::spawn_detached({}, nullptr));
}

// Once the program keeps its own files private, what it makes is his alone, and so is what its
// helpers make; a program started for him (his browser, his apps) works with his own setting.
TEST(Process, ProgramsStartedForTheUserKeepHisFileModes) {
    const mode_t before = ::umask(022);  // his own setting
    platform::private_by_default();
    const tamvo_test::TempDir dir;
    std::ofstream(dir.path() / "ours.txt") << "x";
    EXPECT_EQ(std::filesystem::status(dir.path() / "ours.txt").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(run_process({"sh", "-c", "umask"}, 10).out, "0077\n");

    const auto mark = dir.path() / "umask.txt";
    std::string error;
    ASSERT_TRUE(platform::spawn_detached(
        {"sh", "-c", "umask > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", mark.string()}, &error))
        << error;
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(mark); }));
    EXPECT_EQ(core::read_file(mark), "0022\n");

    // His browser too, started over its pipes.
    const auto piped_mark = dir.path() / "piped.txt";
    {
        platform::PipedProgram piped({"sh", "-c", "umask > \"$0\"", piped_mark.string()});
        ASSERT_TRUE(piped.wait_exit(5));
    }
    EXPECT_EQ(core::read_file(piped_mark), "0022\n");
    ::umask(before);
}

// The program reads on its descriptor 3 what we send and writes on 4 what we receive; its
// standard streams are not ours. Closing our end is its end of input; kill ends what it started.
TEST(Process, APipedProgramTalksOnDescriptorsThreeAndFour) {
    platform::PipedProgram echo({"sh", "-c", "cat <&3 >&4; echo done >&4"});
    const std::string message = std::string("{\"id\":1}") + '\0' + std::string(300000, 'x') + '\0';
    std::string received;
    std::jthread reader([&] {
        for (std::string chunk; !(chunk = echo.receive()).empty();) received += chunk;
    });
    ASSERT_TRUE(echo.send(message));
    echo.close_input();
    EXPECT_FALSE(echo.send("late"));
    reader.join();
    EXPECT_EQ(received, message + "done\n");
    EXPECT_TRUE(echo.wait_exit(5));

    // One that never reads nor ends: kill ends it and its children, and receive sees the end.
    platform::PipedProgram stuck({"sh", "-c", "sleep 60 & echo $! >&4; wait"});
    const std::string child = core::trim(stuck.receive());
    ASSERT_FALSE(child.empty());
    EXPECT_FALSE(stuck.wait_exit(0.1));
    stuck.kill();
    EXPECT_TRUE(stuck.wait_exit(5));
    EXPECT_TRUE(eventually([&] { return !process_alive(child); }));

    EXPECT_THROW(platform::PipedProgram({"no-such-program-here"}), std::runtime_error);
    const tamvo_test::TempDir dir;
    std::ofstream(dir.path() / "plain.txt") << "not a program";
    EXPECT_THROW(platform::PipedProgram({(dir.path() / "plain.txt").string()}), std::runtime_error);
}

// Its error stream is kept, the last of it only, and never holds it up: a program that writes
// more there than a pipe holds still answers, and its last words arrive with its end.
TEST(Process, APipedProgramsErrorStreamIsKeptAndNeverBlocksIt) {
    platform::PipedProgram noisy(
        {"sh", "-c",
         "head -c 200000 /dev/zero | tr '\\0' e >&2; echo answer >&4; read x <&3; "
         "echo last words >&2; exit 1"});
    EXPECT_EQ(noisy.receive(), "answer\n");
    ASSERT_TRUE(noisy.send("go\n"));
    EXPECT_EQ(noisy.receive(), "");
    const std::string errors = noisy.error_output();
    EXPECT_EQ(errors.size(), platform::PipedProgram::ERROR_TAIL);
    EXPECT_TRUE(errors.ends_with(std::string(100, 'e') + "last words\n"));

    platform::PipedProgram quiet({"sh", "-c", "exit 0"});
    EXPECT_EQ(quiet.receive(), "");
    EXPECT_EQ(quiet.error_output(), "");
}

}  // namespace
