// Which messages the window serves, as the web view's loads of the top frame
// come: each case a run of loads, calls and answers, each call or answer with
// whether it may get through.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/page_keys.hpp"

namespace temdix::platform {
namespace {

using Load = PageKeys::Load;

enum class Op {
    start,
    redirect,
    commit,       // the new document takes the script's key as it is made
    commit_late,  // the script was replaced before the document took its copy
    finish,
    process_ended,
    call,           // from the document that stands, with the key it holds
    call_replaced,  // from the document before it, still running
    call_with,      // with a key of the caller's own: a frame, a guess
    begin_work,     // a call starts its work for the page that stands now
    answer,         // ... and answers it now
};

struct Step {
    Op op;
    bool through = false;  // for a call or an answer: whether it gets through
    const char* key = "";  // for call_with
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// The web view's side: the script it holds for the next document, and the key
// each document of the top frame took from it.
struct Frames {
    int made = 0;
    std::string script;
    PageKeys keys{[this] { return "key-" + std::to_string(++made); },
                  [this](const std::string& key) { script = key; }};
    std::vector<std::string> documents;
};

TEST(PageKeys, ServesOnlyThePageOnScreen) {
    const Case cases[] = {
        {"nothing is served before the first document",
         {{Op::call_with, false, "key-1"}, {Op::start}, {Op::call_with, false, "key-1"},
          {Op::commit}, {Op::call, true}}},
        {"frames and guesses are refused",
         {{Op::start}, {Op::commit}, {Op::finish}, {Op::call_with, false, ""},
          {Op::call_with, false, "guess"}, {Op::call, true}, {Op::call_with, false, "key-2"},
          {Op::call, true}}},
        // Of the two keys the document may hold, the one its first message
        // carries is its own from then on.
        {"a document whose script was replaced before it took its copy",
         {{Op::start}, {Op::commit_late}, {Op::finish}, {Op::call, true},
          {Op::call_with, false, "key-1"}, {Op::call, true}}},
        {"a reload refuses the replaced page and drops its answers",
         {{Op::start}, {Op::commit}, {Op::finish}, {Op::call, true}, {Op::begin_work},
          {Op::start}, {Op::commit}, {Op::answer, false}, {Op::call_replaced, false},
          {Op::finish}, {Op::call, true}, {Op::call_replaced, false}}},
        {"the page stays its own until the new document commits",
         {{Op::start}, {Op::commit}, {Op::finish}, {Op::begin_work}, {Op::start},
          {Op::redirect}, {Op::call, true}, {Op::answer, true}, {Op::begin_work}, {Op::commit},
          {Op::answer, false}, {Op::call_replaced, false}, {Op::call, true}}},
        {"a download, a failed or a cancelled load changes nothing",
         {{Op::start}, {Op::commit}, {Op::finish}, {Op::call, true}, {Op::begin_work},
          {Op::start}, {Op::finish}, {Op::answer, true}, {Op::call, true}, {Op::begin_work},
          {Op::start}, {Op::redirect}, {Op::finish}, {Op::start}, {Op::finish},
          {Op::answer, true}, {Op::call, true}}},
        {"a download before the page's first call",
         {{Op::start}, {Op::commit}, {Op::finish}, {Op::start}, {Op::finish}, {Op::call, true},
          {Op::call, true}}},
        {"a page whose process ended is served no more",
         {{Op::start}, {Op::commit}, {Op::finish}, {Op::call, true}, {Op::begin_work},
          {Op::process_ended}, {Op::answer, false}, {Op::call, false}, {Op::start},
          {Op::commit}, {Op::finish}, {Op::call_replaced, false}, {Op::call, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frames f;
        std::uint64_t work_page = 0;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (s.op) {
                case Op::start: f.keys.loaded(Load::started); break;
                case Op::redirect: f.keys.loaded(Load::redirected); break;
                case Op::finish: f.keys.loaded(Load::finished); break;
                case Op::commit:
                    f.documents.push_back(f.script);
                    EXPECT_TRUE(f.keys.loaded(Load::committed));
                    break;
                case Op::commit_late:
                    EXPECT_TRUE(f.keys.loaded(Load::committed));
                    f.documents.push_back(f.script);
                    break;
                case Op::process_ended: f.keys.forget(); break;
                case Op::call:
                    ASSERT_FALSE(f.documents.empty());
                    EXPECT_EQ(f.keys.admits(f.documents.back()), s.through);
                    break;
                case Op::call_replaced:
                    ASSERT_GE(f.documents.size(), 2u);
                    EXPECT_EQ(f.keys.admits(f.documents[f.documents.size() - 2]), s.through);
                    break;
                case Op::call_with: EXPECT_EQ(f.keys.admits(s.key), s.through); break;
                case Op::begin_work: work_page = f.keys.page(); break;
                case Op::answer: EXPECT_EQ(f.keys.page() == work_page, s.through); break;
            }
        }
    }
}

}  // namespace
}  // namespace temdix::platform
