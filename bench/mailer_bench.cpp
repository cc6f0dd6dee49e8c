// Writing the message of a document with a 2 MB PDF: ours, and for scale
// python3's email package building the same message (its own build time only,
// without the interpreter's start).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "app/documents/mailer.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace temdix;

struct Pdf {
    fs::path path;
    Pdf() {
        path = fs::temp_directory_path() /
               ("temdix-mail-bench-" + std::to_string(getpid()) + " Faktura Novák.pdf");
        std::mt19937 rng(7);
        std::string bytes(2 * 1024 * 1024, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    ~Pdf() { fs::remove(path); }
};

const Pdf& pdf() {
    static const Pdf p;
    return p;
}

mailer::Letter letter() {
    return {.to = "zakaznik@example.com",
            .subject = "Faktura F 2026/0001 – Autoservis Novák",
            .body = "Dobrý den,\n\nv příloze posíláme fakturu F 2026/0001.\n\nS pozdravem\nNovák",
            .attachment = pdf().path,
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
        std::vector<std::string> args{"/usr/bin/python3", "-c", PYTHON, pdf().path.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            state.SkipWithError("python3 is missing");
            break;
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        waitpid(pid, &status, 0);
        double seconds = 0;
        std::ifstream(out) >> seconds;
        state.SetIterationTime(seconds);
    }
    fs::remove(out);
}
BENCHMARK(BM_PythonEmail2MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
