#pragma once
// What a program killed mid-write leaves behind: the temporaries of whole-file
// writes (files::PendingFile) and the work folders of cloud backups and
// restores (files::WorkFolder), one of which holds a plain copy of the store.

namespace temdix::leftovers {

// Removes them from every folder the program writes whole files into: the
// data folder with its photos, model photos, feedback and downloaded updates,
// the folder of the key file, the backup folder and its photo mirror. What a
// running program (this one or another) still writes stays, and so does every
// name the program does not make. Run at each start of the window and of the
// bridge; what fails is logged and the start goes on.
void remove();

}  // namespace temdix::leftovers
