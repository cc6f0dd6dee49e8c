// Writing the message of a document with a 2 MB PDF: ours, and for scale
// python3's email package building the same message (its own build time only,
// without the interpreter's start). Sending one with a 200 kB PDF over
// implicit TLS to aiosmtpd on loopback: ours, and the curl program uploading
// the same bytes.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "app/core/config.hpp"
#include "app/documents/mailer.hpp"

// posix_spawn takes the environment to pass on, and here that is this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace temdix;

// Starts args[0] with stdout going to out (created or truncated, mode 0600) and stderr going to
// /dev/null. When to_stdin is given, it also hands back the write end of a pipe feeding the
// child's stdin. Returns the pid, or -1.
pid_t spawn(std::vector<std::string> args, const char* out = "/dev/null", int* to_stdin = nullptr) {
    std::vector<char*> argv;
    // The char pointers point into args, which outlives the posix_spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in_pipe[2] = {-1, -1};
    if (to_stdin && pipe(in_pipe) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (to_stdin) {
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        // The child closes its copy of the write end, so only the parent's copy keeps the pipe
        // open.
        posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    }
    pid_t pid = 0;
    // posix_spawn does not search PATH, so callers pass full paths such as /usr/bin/python3.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (to_stdin) {
        // The parent keeps only the write end and passes it out through to_stdin.
        close(in_pipe[0]);
        *to_stdin = in_pipe[1];
    }
    return rc == 0 ? pid : -1;
}

int wait_for(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal yields -1, the same as a failure to start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Pdf {
    fs::path path;
    // The file holds 2 MiB of random bytes from a fixed seed 7, so the content is the same on each
    // run. Its name carries a space and non-ASCII letters into the attachment's filename.
    explicit Pdf(std::size_t size = 2 * 1024 * 1024) {
        path = fs::temp_directory_path() / ("temdix-mail-bench-" + std::to_string(getpid()) + "-" +
                                            std::to_string(size) + " Faktura Novák.pdf");
        std::mt19937 rng(7);
        std::string bytes(size, '\0');
        // rng() yields 32-bit values, and the cast keeps their low byte.
        for (char& c : bytes) c = static_cast<char>(rng());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    ~Pdf() { fs::remove(path); }
};

const Pdf& pdf() {
    static const Pdf p;
    return p;
}

// Defaults to the shared 2 MiB file. The send benchmarks pass a 200 KiB one instead.
mailer::Letter letter(const Pdf& file = pdf()) {
    return {.to = "zakaznik@example.com",
            .subject = "Faktura F 2026/0001 – Autoservis Novák",
            .body = "Dobrý den,\n\nv příloze posíláme fakturu F 2026/0001.\n\nS pozdravem\nNovák",
            .attachment = file.path,
            .sender_name = "Autoservis Novák",
            .reply_to = "info@novak.cz"};
}

void BM_Message2MB(benchmark::State& state) {
    mailer::Config cfg;
    cfg.address = "dilna@example.cz";
    const auto l = letter();
    for (auto _ : state) benchmark::DoNotOptimize(mailer::message(cfg, l));
}
BENCHMARK(BM_Message2MB)->Unit(benchmark::kMillisecond);

constexpr const char* PYTHON = R"(
import sys, time, email.policy
from email.message import EmailMessage
from email.utils import formataddr, make_msgid, formatdate
path = sys.argv[1]
t = time.perf_counter()
data = open(path, 'rb').read()
m = EmailMessage(policy=email.policy.SMTP)
m['From'] = formataddr(('Autoservis Novák', 'dilna@example.cz'))
m['To'] = 'zakaznik@example.com'
m['Subject'] = 'Faktura F 2026/0001 – Autoservis Novák'
m['Message-ID'] = make_msgid(domain='example.cz')
m['Reply-To'] = 'info@novak.cz'
m['Date'] = formatdate(localtime=True)
m.set_content('Dobrý den,\n\nv příloze posíláme fakturu F 2026/0001.\n\nS pozdravem\nNovák')
m.add_attachment(data, maintype='application', subtype='pdf', filename=path.rsplit('/', 1)[-1])
out = m.as_bytes()
print(time.perf_counter() - t)
)";

void BM_PythonEmail2MB(benchmark::State& state) {
    const std::string out = (fs::temp_directory_path() /
                             ("temdix-mail-bench-" + std::to_string(getpid()) + ".txt"))
                                .string();
    for (auto _ : state) {
        // The script runs through -c, and its printed seconds land in the out file.
        const pid_t pid = spawn({"/usr/bin/python3", "-c", PYTHON, pdf().path.string()}, out.c_str());
        if (pid < 0 || wait_for(pid) != 0) {
            state.SkipWithError("python3 is missing");
            break;
        }
        double seconds = 0;
        std::ifstream(out) >> seconds;
        // Because of UseManualTime, the reported time is the script's own build time, not the time
        // of the whole process.
        state.SetIterationTime(seconds);
    }
    fs::remove(out);
}
BENCHMARK(BM_PythonEmail2MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// aiosmtpd over implicit TLS with a self-signed certificate for 127.0.0.1.
struct Smtp {
    fs::path dir;
    std::string port;
    pid_t pid = -1;
    int stdin_fd = -1;
    mailer::Config cfg;

    Smtp() {
        dir = fs::temp_directory_path() / ("temdix-smtp-bench-" + std::to_string(getpid()));
        fs::create_directories(dir / "inbox");
        const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
        // Makes a one-day, self-signed P-256 certificate for IP 127.0.0.1. If that fails, the
        // constructor returns with port empty, which both send benchmarks check.
        if (wait_for(spawn({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                            "subjectAltName=IP:127.0.0.1"})) != 0)
            return;
        const fs::path fake = fs::path(TEMDIX_BENCH_DIR).parent_path() / "tests" / "fixtures" / "smtp_fake.py";
        const std::string port_file = (dir / "port").string();
        // The fake server's stdout goes to port_file, and its stdin stays open as long as stdin_fd
        // does.
        pid = spawn({"/usr/bin/python3", fake.string(), "--mode", "ssl", "--cert", cert, "--key",
                     key, "--out", (dir / "inbox").string()},
                    port_file.c_str(), &stdin_fd);
        // Polls up to 500 times, 10 ms apart (about 5 s), for a port to appear in the file.
        for (int i = 0; i < 500 && port.empty(); ++i) {
            usleep(10000);
            std::ifstream(port_file) >> port;
        }
        config::Endpoints e = config::endpoints();
        // Trusting the self-signed certificate lets the client's TLS handshake with the fake
        // server succeed.
        e.ca_file = cert;
        config::set_endpoints(e);
        cfg.address = "dilna@example.cz";
        cfg.host = "127.0.0.1";
        cfg.port = port;
        cfg.security = "ssl";
        cfg.password = "tajne heslo";
    }
    ~Smtp() {
        // The stdin pipe is closed before waiting for the process.
        if (stdin_fd >= 0) close(stdin_fd);
        if (pid > 0) wait_for(pid);
        fs::remove_all(dir);
    }
};

void BM_Send200kB(benchmark::State& state) {
    // The server and certificate are made per benchmark, outside the timed loop.
    Smtp smtp;
    if (smtp.port.empty()) {
        state.SkipWithError("no aiosmtpd or openssl");
        return;
    }
    // 200 × 1024 = 204,800 random bytes.
    const Pdf small(200 * 1024);
    const auto l = letter(small);
    for (auto _ : state) mailer::send(smtp.cfg, l);
}
BENCHMARK(BM_Send200kB)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_CurlUpload200kB(benchmark::State& state) {
    Smtp smtp;
    if (smtp.port.empty()) {
        state.SkipWithError("no aiosmtpd or openssl");
        return;
    }
    const Pdf small(200 * 1024);
    const fs::path eml = smtp.dir / "message.eml";
    // The message is built once by our mailer, so curl uploads exactly the bytes that mailer::send
    // would write. Curl's process start is timed on each iteration.
    std::ofstream(eml, std::ios::binary) << mailer::message(smtp.cfg, letter(small));
    for (auto _ : state) {
        const pid_t pid =
            spawn({"/usr/bin/curl", "-s", "--url", "smtps://127.0.0.1:" + smtp.port, "--cacert",
                   (smtp.dir / "cert.pem").string(), "--user", "dilna@example.cz:tajne heslo",
                   "--mail-from", "dilna@example.cz", "--mail-rcpt", "zakaznik@example.com",
                   "--upload-file", eml.string()});
        if (pid < 0 || wait_for(pid) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
}
BENCHMARK(BM_CurlUpload200kB)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
