#pragma once
// The page calls methods by name with a JSON array of positional arguments.
// A Registry binds each name to a member function with its parameter names and
// defaults, and converts arguments and results the same way for every method.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/core/errors.hpp"
#include "app/core/json.hpp"
#include "app/core/json_text.hpp"
#include "app/core/values.hpp"

namespace temdix::bridge {

struct Param {
    Param(const char* n) : name(n) {}  // NOLINT: a bare name reads best in the tables
    Param(const char* n, Json fallback) : name(n), fallback(std::move(fallback)) {}
    std::string name;
    std::optional<Json> fallback;  // none: the argument is required
};

// How one parameter type is read from a page value.
template <class T>
struct PageArg;

template <>
struct PageArg<Json> {
    static Json from(const Json& v) { return v; }
};
template <>
struct PageArg<value::Id> {
    static value::Id from(const Json& v) { return value::to_id(v); }
};
template <>
struct PageArg<std::optional<value::Id>> {
    static std::optional<value::Id> from(const Json& v) {
        if (v.is_null()) return std::nullopt;
        return value::to_id(v);
    }
};
template <>
struct PageArg<bool> {
    static bool from(const Json& v) { return value::truthy(v); }
};

template <class Target>
class Registry {
public:
    using Invoker = std::function<Answer(Target&, const std::vector<Json>&)>;
    struct Method {
        std::vector<Param> params;
        Invoker invoke;
    };

    template <class R, class... A>
    void add(std::string name, R (Target::*fn)(A...), std::vector<Param> params) {
        static_assert(sizeof...(A) < 16);
        if (params.size() != sizeof...(A))
            throw std::logic_error("parameter list of " + name + " does not match its method");
        methods_[std::move(name)] = Method{
            std::move(params), [fn](Target& target, const std::vector<Json>& args) -> Answer {
                return invoke(target, fn, args, std::index_sequence_for<A...>{});
            }};
    }

    // Runs one page call: checks the name and the argument count, fills in
    // defaults, converts the arguments and answers the result as JSON.
    Json call(Target& target, std::string_view name, const Json& args) const {
        return answer(target, name, args).json();
    }

    // The same call with the result as the method gave it: a value, or text
    // already written, for the hosts that hand the page text anyway.
    Answer answer(Target& target, std::string_view name, const Json& args) const {
        if (name.empty() || name.front() == '_')
            throw ValueError("Funkce „" + std::string(name) + "“ není pro stránku dostupná.");
        const auto it = methods_.find(name);
        if (it == methods_.end()) throw ValueError("Neznámá funkce „" + std::string(name) + "“.");
        if (!args.is_null() && !args.is_array())
            throw ValueError("Argumenty funkce „" + std::string(name) + "“ musí být seznam.");
        const Method& m = it->second;
        const std::size_t given = args.is_array() ? args.size() : 0;
        if (given > m.params.size())
            throw ValueError("Funkce „" + std::string(name) + "“ bere nejvýš " +
                             std::to_string(m.params.size()) + " argumentů, dostala " +
                             std::to_string(given) + ".");
        std::vector<Json> full;
        full.reserve(m.params.size());
        for (std::size_t i = 0; i < m.params.size(); ++i) {
            if (i < given) full.push_back(args[i]);
            else if (m.params[i].fallback) full.push_back(*m.params[i].fallback);
            else
                throw ValueError("Funkce „" + std::string(name) + "“ potřebuje argument „" +
                                 m.params[i].name + "“.");
        }
        return m.invoke(target, full);
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [name, m] : methods_) out.push_back(name);
        return out;
    }

    const Method* find(std::string_view name) const {
        const auto it = methods_.find(name);
        return it == methods_.end() ? nullptr : &it->second;
    }

private:
    template <class R, class... A, std::size_t... I>
    static Answer invoke(Target& target, R (Target::*fn)(A...), const std::vector<Json>& args,
                         std::index_sequence<I...>) {
        if constexpr (std::is_void_v<R>) {
            (target.*fn)(PageArg<std::remove_cvref_t<A>>::from(args[I])...);
            return Json(nullptr);
        } else if constexpr (std::is_same_v<R, Answer>) {
            return (target.*fn)(PageArg<std::remove_cvref_t<A>>::from(args[I])...);
        } else {
            return Json((target.*fn)(PageArg<std::remove_cvref_t<A>>::from(args[I])...));
        }
    }

    std::map<std::string, Method, std::less<>> methods_;
};

}  // namespace temdix::bridge
