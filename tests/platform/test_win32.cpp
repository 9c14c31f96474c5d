// The Win32 platform layer against the real system: sealing secrets, file identity, atomic
// replace under open readers, processes (quoting, time-outs that end a whole tree, pipes),
// sockets, and paths with Devanagari names. The child program tamvo_win32_child sits beside
// this test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/random.h"
#include "core/text.h"
#include "platform/net.h"
#include "platform/pc.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/tcp_client.h"

namespace fs = std::filesystem;

namespace {

// Goes through u8string because path::string() on Windows converts to the active code page, which
// may have no Devanagari letters.
std::string text(const fs::path& path) {
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

// The inverse of text(). A path built straight from a narrow string would be decoded by the active
// code page on Windows, while char8_t input is taken as UTF-8.
fs::path path_of(std::string_view utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string child() {
    return text(platform::program_dir() / "tamvo_win32_child.exe");
}

// "नमस्ते" and "परीक्षा फ़ोल्डर": the nukta stays a separate code point.
const std::string HINDI = "\u0928\u092E\u0938\u094D\u0924\u0947";
// The space inside the name makes each path and argument built from it need quoting too.
const std::string HINDI_FOLDER =
    "\u092A\u0930\u0940\u0915\u094D\u0937\u093E \u092B\u093C\u094B\u0932\u094D\u0921\u0930";

class Win32Test : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("tamvo-win32-" + core::token_hex(6));
        fs::create_directories(root_);
    }
    // The error_code overload keeps remove_all from throwing, so a file still held open leaves the
    // folder behind instead of failing the test.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // The child exits with 0 only if it can open the process and a wait of zero length on it times
    // out. Every other exit code reads as "not alive", including one from a child that could not
    // start, so a false result is only as good as the pid passed in.
    bool alive(std::string_view pid) {
        return platform::run_process({child(), "alive", std::string(pid)}, 10).exit_code == 0;
    }

    bool under_wine() { return platform::run_process({child(), "wine"}, 10).exit_code == 0; }

    fs::path root_;
};

TEST_F(Win32Test, SealedSecretsOpenOnlyUnchanged) {
    // The length is given because a plain C string would end at the NUL: 5 letters, the NUL,
    // "with", a space, "nul" and a space make 15 bytes.
    const std::string plain = std::string("token\0with nul ", 15) + HINDI;
    const std::string sealed = platform::protect_secret(plain);
    EXPECT_EQ(sealed.find("token"), std::string::npos) << "sealed bytes hold the clear text";
    EXPECT_EQ(platform::unprotect_secret(sealed), plain);
    // A sealed empty secret opens to an empty string, which differs from the nullopt that input
    // with no seal gives below.
    EXPECT_EQ(platform::unprotect_secret(platform::protect_secret("")), "");

    // A changed byte in the encrypted part or in its signature at the end.
    for (const size_t from_end : {40u, 25u, 3u}) {
        std::string tampered = sealed;
        // XOR with a value other than zero changes the byte whatever it was. Each round starts
        // from a fresh copy, so exactly one byte differs, counted back from the end.
        tampered[tampered.size() - from_end] ^= 0x5A;
        EXPECT_EQ(platform::unprotect_secret(tampered), std::nullopt) << from_end;
    }
    EXPECT_EQ(platform::unprotect_secret(sealed.substr(0, sealed.size() - 4)), std::nullopt);
    EXPECT_EQ(platform::unprotect_secret("TVS1 sealed elsewhere"), std::nullopt);
    EXPECT_EQ(platform::unprotect_secret(""), std::nullopt);
}

TEST_F(Win32Test, FileIdFollowsTheFileNotThePath) {
    const fs::path a = root_ / "a.txt", b = root_ / "b.txt", link = root_ / "link.txt";
    platform::write_atomic(a, "a");
    platform::write_atomic(b, "b");
    fs::create_hard_link(a, link);
    const auto id_a = platform::file_id(a);
    // Stops here without an id, since the comparisons below would otherwise match nullopt with
    // nullopt and pass.
    ASSERT_TRUE(id_a);
    EXPECT_EQ(platform::file_id(link), id_a) << "one file by two paths";
    EXPECT_EQ(platform::file_id(root_ / "." / "a.txt"), id_a);
    EXPECT_NE(platform::file_id(b), id_a);
    EXPECT_EQ(platform::file_id(root_ / "missing.txt"), std::nullopt);

    fs::rename(a, root_ / "moved.txt");
    EXPECT_EQ(platform::file_id(root_ / "moved.txt"), id_a) << "a rename keeps the identity";
}

// Starts the child holding the file open and waits until it has it.
class Holder {
  public:
    // Returns once the child has printed "held", so the file is open before the test goes on. If
    // the child cannot open the file it exits without that line, and the wait runs out after 20
    // seconds. The thread keeps a pointer to this object and to the share text, so both must stay
    // in place while it runs.
    Holder(const fs::path& file, const char* share, int ms) {
        thread_ = std::jthread([this, file, share, ms](std::stop_token stop) {
            try {
                platform::run_lines({child(), "hold", text(file), share, std::to_string(ms)}, stop,
                                    [this](std::string_view line) {
                                        if (line == "held")
                                            held_.set_value();
                                        else
                                            read_ = line;
                                    });
            } catch (const std::exception& e) {
                read_ = std::string("failed: ") + e.what();  // the wait below then fails
            }
        });
        EXPECT_EQ(held_.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
    // What the holder read through its handle once its time was up.
    std::string finish() {
        // Joins without asking for a stop, so the child sleeps out its time and reads the file.
        // The join also makes it safe to look at read_, which the thread writes. Call it once:
        // joining a thread a second time throws.
        thread_.join();
        return read_;
    }

  private:
    std::promise<void> held_;
    std::string read_;
    // Declared last so that it is destroyed first: its destructor requests the stop and joins
    // while held_ and read_ still exist for the callback.
    std::jthread thread_;
};

TEST_F(Win32Test, AtomicReplaceWhileTheTargetIsOpen) {
    const fs::path target = root_ / "settings.json";
    platform::write_atomic(target, "old");
    {
        // A reader that allows deletion: the replace goes through at once and the reader keeps
        // the old content through its handle.
        Holder reader(target, "share-delete", 300);
        platform::write_atomic(target, "new");
        EXPECT_EQ(core::read_file(target), "new");
        // The child reads only after its sleep, through the handle it opened before the replace.
        EXPECT_EQ(reader.finish(), "old");
    }
    {
        // A reader without delete sharing for a moment: the replace waits for it.
        Holder reader(target, "plain", 300);
        // "plain" has no meaning of its own: the child shares deletion only for the exact word
        // "share-delete".
        platform::write_atomic(target, "newer");
        reader.finish();
        EXPECT_EQ(core::read_file(target), "newer");
    }
    {
        // One that never lets go: the write fails whole and leaves the target as it was.
        Holder reader(target, "plain", 2500);
        // The two hold times bracket the patience of write_atomic: it must outlast a hold of 300
        // ms and give up within one of 2500 ms. A change to its waiting time has to stay between
        // them.
        EXPECT_THROW(platform::write_atomic(target, "lost"), std::runtime_error);
        reader.finish();
        EXPECT_EQ(core::read_file(target), "newer");
    }
    std::vector<std::string> left;
    // Counted after the failed write as well, so that one must also clear up its temporary file;
    // only settings.json may remain.
    for (const auto& entry : fs::directory_iterator(root_)) left.push_back(text(entry.path()));
    EXPECT_EQ(left.size(), 1u) << "no temporary file stays behind";
}

TEST_F(Win32Test, ArgumentsReachTheProgramAsGiven) {
    // The C runtime reads backslashes specially only before a quote, so the quoting has to double
    // them there. The argument a\\"b has two, and must travel as four plus one that escapes the
    // quote. A quoted argument ending in a backslash needs that one doubled, or it would escape
    // the closing quote. An empty argument vanishes unless it is sent as a pair of quotes.
    const std::vector<std::vector<std::string>> cases = {
        {"plain", "two words", ""},
        {"say \"hi\"", "\"", "\"\"", "a\"b"},
        {"C:\\Program Files\\", "trailing\\", "\\\\server\\share\\", "back\\\\"},
        {"\\\"", "a\\\\\"b", "tab\there", "new\nline"},
        {HINDI, HINDI_FOLDER + "\\", "& | < > ^ %PATH% !x!"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv = {child(), "echo"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = platform::run_process(argv, 20);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::string expected;
        for (const auto& a : args) expected += "[" + a + "]\n";
        // The child writes in binary mode, so "\n" does not become "\r\n". The first case gives
        // "[plain]\n[two words]\n[]\n", and an argument with a line break inside simply spans two
        // lines.
        EXPECT_EQ(r.out, expected);
    }
}

TEST_F(Win32Test, TimeOutEndsTheWholeTree) {
    // The child sleeps for 60 seconds after printing the two ids, so only the time-out can end it
    // this early. The 1.5 seconds must still be enough for it to start the grandchild and print,
    // and that output has to survive the time-out.
    const auto r = platform::run_process({child(), "tree"}, 1.5);
    EXPECT_TRUE(r.timed_out);
    EXPECT_NE(r.exit_code, 0);
    const auto pids = core::blank_words(r.out);
    ASSERT_EQ(pids.size(), 2u) << r.out;
    // The child prints 0 when it could not start the grandchild. No process can be opened by that
    // id, so the last check would pass without having tested anything.
    ASSERT_NE(pids[1], "0") << "the grandchild did not start";
    EXPECT_FALSE(alive(pids[0])) << "the child outlived its time-out";
    EXPECT_FALSE(alive(pids[1])) << "the grandchild outlived its parent's time-out";
}

TEST_F(Win32Test, PipesCarryMuchBothWaysWithoutDeadlock) {
    std::string input;
    while (input.size() < 3'000'000) input += core::token_hex(32) + "\n";
    // The input is far larger than a pipe's buffer, and the child writes each block to both
    // outputs before it reads the next. A caller that fed all input first, or drained one output
    // before the other, would block for good against a child blocked on a full pipe.
    const auto r = platform::run_process({child(), "cat"}, 60, input);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_EQ(r.out.size(), input.size());
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
    EXPECT_TRUE(r.out == input);
    EXPECT_TRUE(r.err == input);

    // Here a program that does not exist is an ordinary result with code 127 and a message,
    // whereas run_lines throws for it.
    const auto missing = platform::run_process({"no-such-program-here"}, 5);
    EXPECT_EQ(missing.exit_code, 127);
    EXPECT_NE(missing.err.find("not found"), std::string::npos);
}

TEST_F(Win32Test, LinesArriveOneByOneAndStopEndsTheProgram) {
    std::vector<std::string> lines;
    // The child sends "one\r\n", "two\n" and a final "three" with no line end. The expected list
    // therefore needs the carriage return stripped and the unfinished last line delivered. The
    // empty stop token can never ask for a stop.
    const int code = platform::run_lines({child(), "lines"}, {},
                                         [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(code, 3);
    std::sort(lines.begin(), lines.end());  // two streams, one pipe: the order may mix
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "three", "two"}));

    std::stop_source stop;
    std::string pids;
    const auto started = std::chrono::steady_clock::now();
    platform::run_lines({child(), "tree"}, stop.get_token(), [&](std::string_view line) {
        // Copies the text before the stop is requested, as the view may not outlive the callback.
        pids = line;
        stop.request_stop();
    });
    // Both processes would end by themselves after 60 seconds, so the limit has to stay well below
    // that to show that the stop ended them.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    const auto words = core::blank_words(pids);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_FALSE(alive(words[0]));
    EXPECT_FALSE(alive(words[1]));

    EXPECT_THROW(platform::run_lines({"no-such-program-here"}, {}, [](std::string_view) {}),
                 std::runtime_error);
}

TEST_F(Win32Test, ProgramsAreFoundWithTheirExtensions) {
    const auto cmd = platform::find_program("cmd");
    ASSERT_TRUE(cmd);
    EXPECT_TRUE(core::lower(*cmd).ends_with("cmd.exe")) << *cmd;
    // Drops the four characters of ".exe", so the search has to add the extension itself.
    const std::string without_extension = child().substr(0, child().size() - 4);
    EXPECT_EQ(platform::find_program(without_extension), child());
    EXPECT_EQ(platform::find_program(child()), child());
    EXPECT_EQ(platform::find_program("no-such-program-here"), std::nullopt);

    // Found, but cmd would read its arguments as commands: never started directly.
    const fs::path batch = root_ / "run.cmd";
    platform::write_atomic(batch, "@echo started\r\n");
    EXPECT_EQ(platform::find_program(text(root_ / "run")), text(batch));
    const auto r = platform::run_process({text(batch), "& echo injected"}, 10);
    EXPECT_EQ(r.exit_code, 127);
    EXPECT_NE(r.err.find("batch files"), std::string::npos) << r.err;
    // Empty output shows that neither the batch file's own "started" nor the echo in the argument
    // ran.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(platform::find_program(text(root_)), std::nullopt) << "a folder is no program";
}

TEST_F(Win32Test, DevanagariPathsWorkEverywhere) {
    const fs::path folder = root_ / path_of(HINDI_FOLDER) / path_of(HINDI);
    // Neither of the two nested folders exists yet, so the call has to create the parent as well.
    platform::make_private_folder(folder);
    ASSERT_TRUE(fs::is_directory(folder));
    const fs::path file = folder / path_of(HINDI + ".txt");
    platform::write_atomic(file, HINDI, true);
    EXPECT_EQ(core::read_file(file), HINDI);
    platform::write_atomic(file, "again " + HINDI);
    EXPECT_EQ(core::read_file(file), "again " + HINDI);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(text(entry.path().filename()));
    // The name must come back code point for code point, with no normalization, and with no
    // temporary file next to it.
    EXPECT_EQ(names, std::vector<std::string>{HINDI + ".txt"});
    EXPECT_TRUE(platform::file_id(file));

    // A program in such a folder starts and gets such arguments.
    const fs::path copy = folder / "tamvo_win32_child.exe";
    fs::copy_file(path_of(child()), copy);
    const auto r = platform::run_process({text(copy), "echo", text(file)}, 20);
    EXPECT_EQ(r.out, "[" + text(file) + "]\n") << r.err;

    platform::set_env("TAMVO_TEST_HINDI", HINDI_FOLDER);
    EXPECT_EQ(platform::env("TAMVO_TEST_HINDI"), HINDI_FOLDER);
    // A variable set to nothing must stay apart from one that was never set: env gives "" for the
    // first and nullopt for the second, and set_env_default leaves the empty one alone.
    platform::set_env("TAMVO_TEST_HINDI", "");
    EXPECT_EQ(platform::env("TAMVO_TEST_HINDI"), "");
    EXPECT_EQ(platform::env("TAMVO_TEST_NEVER_SET"), std::nullopt);
    platform::set_env_default("TAMVO_TEST_HINDI", "ignored");
    EXPECT_EQ(platform::env("TAMVO_TEST_HINDI"), "");
}

TEST_F(Win32Test, FoldersOfTheUser) {
    // The roots have to follow the variable as it is at the time of the call; a value remembered
    // from an earlier call would fail here.
    platform::set_env("LOCALAPPDATA", text(root_ / path_of(HINDI)));
    EXPECT_EQ(platform::data_root(), root_ / path_of(HINDI) / "Tamvo");
    EXPECT_EQ(platform::shared_root(), root_ / path_of(HINDI) / "TamvoShared");
    EXPECT_TRUE(fs::is_directory(platform::home_dir()));
    EXPECT_TRUE(fs::is_directory(platform::downloads_dir()));
    // Tied to the name of the built test program, so renaming that target means changing this
    // line.
    EXPECT_EQ(platform::program_file().filename(), "test_platform_win32.exe");
    EXPECT_FALSE(platform::computer_name().empty());
    EXPECT_FALSE(platform::pictures_dir().empty());
    // Three characters are a drive letter, a colon and a backslash, as in "C:\".
    EXPECT_EQ(platform::system_drive().root.string().size(), 3u);
}

TEST_F(Win32Test, LoadFiguresComeFromTheSystem) {
    const auto times = platform::system_times();
    EXPECT_GT(times.kernel + times.user, 0u);
    const auto memory = platform::memory_status();
    EXPECT_GT(memory.total, 0u);
    EXPECT_GE(memory.load, 0);
    EXPECT_LE(memory.load, 100);
    const auto power = platform::power_status();
    // Windows reports 0 for battery, 1 for mains and 255 for unknown, which a machine without such
    // a sensor may give.
    EXPECT_TRUE(power.ac_line == 0 || power.ac_line == 1 || power.ac_line == 255);
    const auto disk = platform::disk_space(platform::system_drive().root);
    EXPECT_GT(disk.total, 0u);
    EXPECT_LE(disk.free, disk.total);
    EXPECT_THROW(platform::disk_space(root_ / "missing" / "x"), std::system_error);
}

TEST_F(Win32Test, ListenerOwnsItsPortAndTalks) {
    // Port 0 lets the system choose a free port; everything below uses the one reported back.
    const auto listening = platform::listen_loopback(0, 16);
    ASSERT_TRUE(listening);
    // The refusal is not a given on Windows, where SO_REUSEADDR can let a second socket bind a
    // port already in use.
    EXPECT_FALSE(platform::listen_loopback(listening->port, 16)) << "a second listener got in";
    if (under_wine()) {
        // Wine's TCP tables name no owning process: nothing tells whose a socket is.
        EXPECT_NE(platform::port_holder(listening->port), platform::PortHolder::this_user);
    } else {
        EXPECT_EQ(platform::port_holder(listening->port), platform::PortHolder::this_user);
    }

    platform::TcpClient client("127.0.0.1", listening->port, 5);
    platform::Watch accept{listening->sockets.front(), true};
    ASSERT_EQ(platform::wait_sockets({&accept, 1}, 5000), 1);
    const platform::Socket server = platform::accept_connection(listening->sockets.front());
    ASSERT_NE(server, platform::NO_SOCKET);
    EXPECT_EQ(platform::peer_is_this_user(server), !under_wine());

    client.send_all("ping " + HINDI);
    platform::Watch readable{server, true};
    ASSERT_EQ(platform::wait_sockets({&readable, 1}, 5000), 1);
    char buffer[64];
    const long n = platform::receive(server, buffer, sizeof buffer);
    // receive can return a negative value, which as a size_t would become a huge length; max turns
    // it into an empty string that fails the comparison.
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max(n, 0L))), "ping " + HINDI);
    // With nothing left to read, the accepted socket must report WOULD_BLOCK at once, neither
    // waiting nor looking like the end of the stream.
    EXPECT_EQ(platform::receive(server, buffer, sizeof buffer), platform::WOULD_BLOCK);
    EXPECT_EQ(platform::transmit(server, "pong", 4), 4);
    EXPECT_EQ(client.receive(64), "pong");
    platform::shutdown_sending(server);
    EXPECT_EQ(client.receive(64), "") << "the end of the stream";
    // Nobody accepts this connection or sends on it, so receive runs into the 0.3 second limit.
    EXPECT_THROW(
        {
            platform::TcpClient quiet("127.0.0.1", listening->port, 0.3);
            quiet.receive(1);
        },
        core::TransportError);
    platform::close_socket(server);
    EXPECT_TRUE(platform::tcp_probe(listening->port, 2));
    // All sockets of the listener must be closed before the probe below can find the port shut.
    for (const platform::Socket s : listening->sockets) platform::close_socket(s);
    EXPECT_FALSE(platform::tcp_probe(listening->port, 0.5));
    EXPECT_THROW(platform::TcpClient("127.0.0.1", listening->port, 2), core::TransportError);
}

TEST_F(Win32Test, WakeupWakesAWait) {
    platform::Wakeup wakeup;
    platform::Watch watch{wakeup.socket(), true};
    EXPECT_EQ(platform::wait_sockets({&watch, 1}, 0), 0);
    std::jthread other([&] { wakeup.signal(); });
    EXPECT_EQ(platform::wait_sockets({&watch, 1}, 5000), 1);
    // The signal stays readable until it is drained, so it also counts when it comes before the
    // wait begins. Without the drain, the next wait would return at once.
    wakeup.drain();
    EXPECT_EQ(platform::wait_sockets({&watch, 1}, 0), 0);
}

// Run again as its own child with TAMVO_TEST_CONSOLE_LOG set: that copy sends its console to
// the file and writes to both streams.
TEST_F(Win32Test, ConsoleGoesToTheLogFileWhenAsked) {
    // Empty counts as not set, because the parent run clears the variable to "" rather than
    // removing it.
    if (const auto log = platform::env("TAMVO_TEST_CONSOLE_LOG"); log && !log->empty()) {
        platform::redirect_console(path_of(*log));
        std::printf("out %s\n", HINDI.c_str());
        std::fprintf(stderr, "err %s\n", HINDI.c_str());
        std::_Exit(0);  // nothing flushed at exit: every line must be in the file already
    }
    const fs::path log = root_ / path_of(HINDI_FOLDER) / "tamvo.log";
    fs::create_directories(log.parent_path());
    platform::write_atomic(log, "before\n");
    platform::set_env("TAMVO_TEST_CONSOLE_LOG", text(log));
    const auto r = platform::run_process(
        {text(platform::program_file()), "--gtest_filter=*ConsoleGoesToTheLogFileWhenAsked"}, 30);
    // Cleared so that a repeat of this test in the same process does not take the branch of the
    // child and exit.
    platform::set_env("TAMVO_TEST_CONSOLE_LOG", "");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The old line must survive, so the redirect appends, and the two streams must land in the
    // order they were written.
    EXPECT_EQ(core::read_file(log), "before\nout " + HINDI + "\nerr " + HINDI + "\n");
}

TEST_F(Win32Test, DetachedStartsOutliveTheirCall) {
    std::string error;
    EXPECT_TRUE(platform::spawn_detached({child(), "echo", "x"}, &error)) << error;
    EXPECT_FALSE(platform::spawn_detached({"no-such-program-here"}, &error));
    EXPECT_NE(error.find("not found"), std::string::npos);
    // Only web addresses go to the browser through the shell, never a program or a file.
    platform::set_env("BROWSER", "");
    for (const char* target : {"C:\\Windows\\System32\\cmd.exe", "file:///C:/x.exe", "calc"}) {
        // Emptied each time, or the message from the previous target would satisfy the check.
        error.clear();
        EXPECT_FALSE(platform::open_in_browser(target, &error)) << target;
        EXPECT_NE(error.find("not a web address"), std::string::npos) << error;
    }
    // The installer hand-over's form: cmd /s /c with the whole line in quotes.
    const fs::path marker = root_ / path_of(HINDI + ".txt");
    platform::start_detached_command("echo done> \"" + text(marker) + "\"");
    // The command runs on its own after the call returns, so the test polls for its file, up to
    // 200 times 50 ms, or 10 seconds.
    for (int i = 0; i < 200 && !fs::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
