#pragma once
// What a program killed mid-work leaves behind: the temporaries of whole-file
// writes (files::PendingFile), the work folders of cloud backups and restores
// (files::WorkFolder), one of which holds a plain copy of the store, and a
// photo's files placed before its row was committed. And, once, what builds
// before the ledger of work under way left: such temporaries anywhere in the
// program's folders, and files readable to others.

namespace temdix {
class Database;
}

namespace temdix::leftovers {

// Run at each start of the window and of the bridge, before the store opens,
// once the ledger is named (files::keep_ledger). Removes what the ledger's
// entries that no living program holds name: the temporaries of killed
// writes, wherever they were, and the work folders of killed cloud runs; an
// entry whose folder cannot be reached now (a backup disk not plugged in, or
// one whose mount folder stands empty) waits for a later start. Then makes
// the ledger's reserve whole, from the same one listing of the ledger. It
// reads the ledger and nothing else: never the photo folders or the backup
// folder, so a shop with many photos starts as fast as an empty one, and no
// temporary or work folder is removed by the form of its name alone, which
// could take another program's that it has made and not yet locked.
//
// The first start of a data folder with this build also puts right, once,
// what older builds left: their temporaries and work folders, found by the
// form of their names but never where the ledger names them, in every folder
// the program writes whole files into (the data folder's top with its
// photos, model photos, feedback and downloaded updates, the key file's
// folder, the backup folder and its photo mirror), and the rights of group
// and others on what the program itself writes: the data folder and
// everything in it, the backup folder itself unless it is a link the shop
// made, the backups named by their time and the photo mirror's car folders
// and photos. Everything else in the backup folder (it may be the root of a
// disk the shop shares) keeps its rights. A marker file in the data folder
// records each part once done; a backup folder that cannot be made or read
// now has its part done at a later start. One whose disk is away but whose
// place can be made anew (an empty folder where the disk was) gets the
// marker without the part; what killed backups left in the backup folder
// itself goes in any case before the next backup onto that disk, which
// sweeps the folder by names first.
//
// What a running program (this one or another) still writes stays, and so
// does every name the program does not make. What fails is logged and the
// start goes on.
void remove();

// Run after the store has opened: the photo files that a program killed
// between placing them and committing their row left, as the ledger names
// them, go where the store holds no row for them. The paths are made from
// the vehicle's id and the stem, never taken from the entry. What fails is
// logged and the start goes on; an entry whose files could not be removed
// waits for a later start.
void remove_unkept_photos(Database& db);

}  // namespace temdix::leftovers
