// What one instance tells the others on the database's process-now channel
// (PostgreSQL's LISTEN/NOTIFY; SQLite has one instance and no channel).
//
// The text, as instances of earlier versions write and read it too:
//   "<sender>"               run a cycle now
//   "<sender> user=<id>"     make a pass of that user's mailbox
//   "<sender> saved=<id>"    the user saved the mailbox's settings
//   "<sender> removed=<id>"  the mailbox was disconnected or its account deleted
// The sender is an instance id, which may hold blanks (a path), so the
// kind is read from the last word only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::worker {

struct Announcement {
    enum class Kind {
        Cycle,    // a person asked for a cycle (Process now)
        Pass,     // a person asked for a pass of one mailbox, held by another instance
        Saved,    // a mailbox's settings were saved: pauses end, its holder acts on the save
        Removed,  // a mailbox is gone: its holder lets go of it
    };
    Kind kind = Kind::Cycle;
    std::string sender;        // the announcing instance's id, never empty
    std::uint64_t userID = 0;  // the mailbox's user (not 0); 0 for a cycle

    // The text above.
    std::string encode() const;
    // The announcement a text holds, or nullopt when it holds none: no
    // sender, or a known kind without a user id of 1 to 2^64-1 in decimal
    // digits. A last word of another kind belongs to the sender (a cycle),
    // as earlier versions read it.
    static std::optional<Announcement> decode(std::string_view text);

    bool operator==(const Announcement&) const = default;
};

}  // namespace quillet::worker
