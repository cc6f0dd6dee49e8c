/*
 * Writes the program's log records through one shared spdlog logger kept behind a mutex. Each
 * public writer first flattens its text to one line, then hands a lambda to write, which takes the
 * lock, makes a stderr logger if none exists yet and runs the lambda. configure swaps in a file
 * logger and last swaps back to stderr, both under the same lock. A custom flag prints the level
 * names, and every record that passes the INFO level is flushed at once.
 */
#include "app/core/log.hpp"

#include <cxxabi.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>

#include "app/core/files.hpp"

namespace temdix::log {
namespace {

// Level names as the log has always written them.
class LevelName final : public spdlog::custom_flag_formatter {
public:
    // trace and debug both print as DEBUG; info and any level not listed here keep the starting
    // INFO.
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name = "INFO";
        switch (msg.level) {
            case spdlog::level::warn: name = "WARNING"; break;
            case spdlog::level::err: name = "ERROR"; break;
            case spdlog::level::critical: name = "CRITICAL"; break;
            case spdlog::level::debug:
            case spdlog::level::trace: name = "DEBUG"; break;
            default: break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog copies formatters for its sinks; the class holds no state, so a fresh instance is a
    // full copy.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelName>();
    }
};

// Each record is written under the one hold, so that the end's record waits
// for one already on its way to the file and every later one finds the new
// place. (The file's sink writes one record at a time all the same.)
std::mutex logger_mutex;
// Null until the first record or configure. Afterwards it is only replaced, never cleared.
std::shared_ptr<spdlog::logger> logger_;

std::shared_ptr<spdlog::logger> make_logger(spdlog::sink_ptr sink) {
    auto logger = std::make_shared<spdlog::logger>("temdix", std::move(sink));
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // %e is the milliseconds as three digits, so the time reads "14:30:05,042".
    formatter->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %v");
    logger->set_formatter(std::move(formatter));
    logger->set_level(spdlog::level::info);
    // With the level also at info, every record that is written at all is flushed right after it.
    logger->flush_on(spdlog::level::info);
    return logger;
}

template <class Write>
void write(const Write& record) {
    std::lock_guard hold(logger_mutex);
    // A record written before configure still appears, on stderr.
    if (!logger_) logger_ = make_logger(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    // The record runs under the lock, so records from different threads never interleave and a
    // logger swap never lands in the middle of one.
    record(*logger_);
}

// Outside text never splits a record: CR and LF become blanks.
std::string one_line(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

// __cxa_demangle returns a malloc'd buffer, which std::free releases. On a nonzero status or a
// null result the mangled name is used.
std::string type_name(const std::type_info& t) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? name.get() : t.name();
}

}  // namespace

void configure(const std::filesystem::path& file) {
    files::create_private(file);
    // false opens the file without truncating it. The sink is built before the lock is taken, so
    // writers are not held up while the file opens.
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
    std::lock_guard hold(logger_mutex);
    logger_ = make_logger(std::move(sink));
}

void last(std::string_view message) {
    std::lock_guard hold(logger_mutex);
    // If nothing has been logged or configured yet, this message is not written anywhere.
    if (logger_) logger_->info("{}", one_line(message));
    // Dropping the file logger releases the file; later records go to stderr.
    logger_ = make_logger(std::make_shared<spdlog::sinks::stderr_sink_mt>());
}

void info(std::string_view message) {
    write([line = one_line(message)](spdlog::logger& to) { to.info("{}", line); });
}
void warning(std::string_view message) {
    write([line = one_line(message)](spdlog::logger& to) { to.warn("{}", line); });
}
void error(std::string_view message) {
    write([line = one_line(message)](spdlog::logger& to) { to.error("{}", line); });
}

void error(std::string_view message, const std::exception& e) {
    // Type and text are worked out before the lock is taken. The "\n" in the pattern is the
    // record's only deliberate line break, giving a second line "Type: what".
    write([line = one_line(message), type = type_name(typeid(e)), what = one_line(e.what())](spdlog::logger& to) {
        to.error("{}\n{}: {}", line, type, what);
    });
}

void error(std::string_view message, const std::exception_ptr& e) {
    try {
        // A null pointer rethrows nothing and falls through to the plain record. A std::exception
        // goes to the typed overload, and anything else gets a fixed text on the second line.
        if (e) std::rethrow_exception(e);
        error(message);
    } catch (const std::exception& ex) {
        error(message, ex);
    } catch (...) {
        write([line = one_line(message)](spdlog::logger& to) { to.error("{}\n(neznámá výjimka)", line); });
    }
}

}  // namespace temdix::log
