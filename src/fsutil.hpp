// File helpers for the records in the data folder: whole-file reads, crash-safe
// replacement through a temporary file and a rename, and advisory locks shared by
// every program of the system.
#pragma once

#include "bytes.hpp"
#include "error.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::fsutil {

namespace fs = std::filesystem;

// The whole content of a file, or the operating system's error text.
Result<std::string> read_file(const fs::path& file);

// The file written before the rename: the target with its extension replaced by
// "json.tmp" (state.json -> state.json.tmp).
fs::path temp_path_for(const fs::path& target);

// Creates the folder that holds `target` and its missing ancestors (0777 before the
// process's file-creation mask). A target without a folder needs nothing.
Status create_parents(const fs::path& target);

struct WriteOptions {
    // Permission bits of a newly created temporary file, before the creation mask.
    mode_t mode = 0666;
    // Force exactly `mode` on the temporary file whatever the process's creation mask.
    bool exact_mode = false;
    // The temporary file's name in the target's folder; empty for the records' own
    // (temp_path_for).
    std::string_view temp_name{};
};

// Makes `folder` in its parent, which must be there: never the folders above it, so that
// nothing makes the data folder again on its way to one of its own. A folder already there
// is fine; anything else at its name fails with the system's text.
Status make_folder_in(const fs::path& folder);

// Makes `file` anew for writing: whatever has its name goes first (the leftover of a
// write that was cut short, or a link planted there), and a link that appears in between
// fails the creation instead of being followed to a file elsewhere. An invalid descriptor,
// with errno set, when it can't.
bytes::Fd create_new(const fs::path& file, mode_t mode);

// Replaces `target` whole in its folder, which must be there (nothing of the data folder
// comes back through a save): the temporary file made new (`create_new`),
// written, flushed and synced, then renamed over the target, then the folder synced. A
// crash leaves either the old or the new content, never a mixture or an empty file; a write that fails
// removes the temporary file it made. Saves in one folder, from any program or thread of the
// system, take turns (an exclusive flock on the folder from the temporary file's creation to
// the folder's sync), so two saves of one record at once are both whole, one after the other.
Status write_atomic(const fs::path& target, std::string_view bytes, WriteOptions options = {});

// Moves a file that could not be read aside as "<name>.damaged" (replacing an older
// damaged copy) so that rewriting the record loses nothing silently. Mode 0600.
Status move_aside(const fs::path& target);

// Before a record is rewritten: moves it aside as above when it is a file that cannot be
// read, or whose text `readable` refuses.
Status move_aside_if_damaged(const fs::path& target, bool (*readable)(std::string_view text));

// Whether the file exists (without following a final link it answers for the link).
bool exists(const fs::path& file) noexcept;

// Deletes `path` with everything below it. A link is deleted, never followed, and no other
// file system mounted inside is entered; a path that is not there is already deleted. The
// deletion goes on past what it cannot delete and answers the first failure with the
// system's text. Removers work side by side on the folders below the tree's upper ones,
// as many as the descriptors left to the process allow: three for each remover and one for
// each upper folder, fifty at most however deep the tree, and with fewer left fewer
// removers and upper folders, down to one remover below the top, which needs four. So a
// tree that could be written one folder at a time can always be deleted, even with few
// descriptors left to the process.
Status remove_tree(const fs::path& path);

// An exclusive advisory lock (flock) on a lock file, created 0600 when missing in a folder
// that must be there, held for the object's lifetime (closing the last descriptor of the
// open file releases the lock). Blocks until the lock is granted.
class FileLock {
public:
    static Result<FileLock> acquire(const fs::path& lock_file);

    // Whether the locked file is still the one at `lock_file`: a lock granted only after
    // its folder was moved or deleted (by a removal that held it) orders nothing.
    bool still_at(const fs::path& lock_file) const;

private:
    explicit FileLock(bytes::Fd fd) noexcept : fd_(std::move(fd)) {}
    bytes::Fd fd_;
};

}  // namespace corvane::fsutil
