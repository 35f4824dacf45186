// Writing files the one safe way: whole writes, replacements that a reader never sees half
// done, and private folders that someone else cannot have planted.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "result.hpp"

namespace tarvex::files {

// The system's description of an errno value.
std::string describe(int err);

// Writes all of `data` to `fd`, going on after interruptions and short writes. The error is the
// system's.
Result<void> write_all(int fd, std::string_view data);

// Makes the folder and every missing one above it, each 0700 (they hold settings, tokens and a
// log that may show a pairing code). The error is the system's.
Result<void> make_folders(const std::filesystem::path& folder);

// Replaces the file at `path` with `content` in one step: written to a new temporary file of
// its own beside it ("<name>.tmp-" and eight hex digits, created 0600, never through a link),
// synced, then renamed over the file. Missing folders are made 0700, unless the folder is one
// that was checked when it was made (then its absence is an error). On failure the file at
// `path` is unchanged and the temporary file is gone. Two writers of the same file must take
// turns (config::FileLock).
enum class Folders { Make, MustExist };
Result<void> write_atomically(const std::filesystem::path& path, std::string_view content,
                              Folders folders = Folders::Make);

// The first half of write_atomically: `content` in a new temporary file of its own beside
// `path`, synced and closed; its name is the result. The caller renames it into place or
// removes it.
Result<std::filesystem::path> write_temporary(const std::filesystem::path& path, std::string_view content,
                                              Folders folders = Folders::Make);

// Swaps the two names in one step (each then names what the other did). False when the file
// system cannot swap; then nothing changed.
Result<bool> exchange(const std::filesystem::path& a, const std::filesystem::path& b);

// Removes the temporary files that write_atomically left beside `path` when its process was
// killed halfway (they may hold whole tokens). Only for a caller that keeps every writer of
// that file out meanwhile, since a live writer's file looks the same.
void remove_stale_temporaries(const std::filesystem::path& path);

// Makes the folder (its parent must exist) or takes the one there, only when it is a real
// folder, not a link, that belongs to this user; made 0700 when it is looser. Checked on the
// opened folder, so that nothing can be swapped in between the look and the change.
Result<void> private_folder(const std::filesystem::path& folder);

// This user's private folder for what lasts one session (the token file of a run without
// settings, the tray's pictures): $XDG_RUNTIME_DIR/tarvex-desktop, else /tmp/tarvex-desktop-UID,
// taken as private_folder says.
Result<std::filesystem::path> runtime_folder();

}  // namespace tarvex::files
