#pragma once

#include <filesystem>

// The shop's own files (the store, its journals, the log, the backups) hold
// its customers; no other local user may read them.
namespace temdix::files {

// Takes every right away from group and others; a missing file stays missing
// and a file that cannot be changed stays as it is.
void restrict_to_owner(const std::filesystem::path& file);

// As restrict_to_owner, and a missing file is created empty with mode 0600,
// so it never exists with wider rights. Failures are left to whoever opens
// the file next.
void create_private(const std::filesystem::path& file);

// Creates the folder with its missing parents, the folder itself with mode
// 0700; an existing folder is left as it is. Fails as create_directories does.
std::filesystem::path private_directory(const std::filesystem::path& dir);

// Takes every right of group and others from dir and from every folder and
// file below it. Links are neither followed nor changed. What cannot be read
// or changed is written to the log and left as it is; nothing fails.
void make_private_tree(const std::filesystem::path& dir);

// The name a file is written under before it becomes visible: "." + its name
// + "." + 16 random hex digits + ".part", beside it in the same folder. No
// listing of finished files (photos, backups) ever takes such a name for one.
std::filesystem::path temp_beside(const std::filesystem::path& dest);

// A file that appears under its name whole or not at all. The temporary
// beside it is created empty and private; whoever writes it (SQLite, say)
// opens that path. commit() puts it on the disk and renames it into place;
// without a commit the temporary and the journals SQLite keeps beside it go.
// While it lives, remove_abandoned passes it over.
class PendingFile {
public:
    explicit PendingFile(std::filesystem::path dest);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    const std::filesystem::path& path() const { return temp_; }
    // Sends what has been written so far on its way to the disk, after
    // waiting for the round before: a long write never leaves so much
    // unwritten that a small sync of another file queues behind it.
    void write_back();
    void commit();

private:
    std::filesystem::path dest_, temp_;
    int fd_ = -1;
};

// Removes from dir (not below it) every temporary of a PendingFile that no
// living one holds any more, with its journals: what a killed or failed
// write left behind.
void remove_abandoned(const std::filesystem::path& dir);

}  // namespace temdix::files
