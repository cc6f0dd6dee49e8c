#pragma once
// GMime, set up once for the whole process: every module that uses the library
// calls ready() before its first call into it, whichever thread gets there first.

namespace temdix::gmime {

void ready();

}  // namespace temdix::gmime
