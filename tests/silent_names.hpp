#pragma once
// Name lookups that never answer, as behind a name server that takes every
// query and says nothing (a router whose line is down), without a network:
// while a SilentNames lives, the process's lookups of names under
// ".silent.test" wait until it goes; every other name resolves as ever.

#include <string_view>

namespace temdix::test {

class SilentNames {
public:
    SilentNames();
    // Lets the waiting lookups fail, as a lookup does that timed out, and
    // waits until none is left waiting.
    ~SilentNames();
    SilentNames(const SilentNames&) = delete;
    SilentNames& operator=(const SilentNames&) = delete;

    // How many lookups wait at this moment.
    static int waiting();
};

}  // namespace temdix::test
