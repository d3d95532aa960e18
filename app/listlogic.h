#pragma once
// The widget-free half of the mail list: which keys a folder lists, what each
// row says, folder titles, reply subjects and small page texts. Pure functions
// over the account state, so they are tested without a display.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/mail.h"
#include "core/send.h"
#include "core/statedoc.h"

namespace app {

using MailList = std::vector<std::shared_ptr<const core::Mail>>;
using MailIndex = std::unordered_map<std::string, std::shared_ptr<const core::Mail>>;

// The inbox as shown: mails in their order without those marked deleted.
MailList inboxVisible(const MailList& mails, const core::StateDoc& doc);

// The live entries of the drive folder parent: folders first, each group by
// name in byte order (stable).
std::vector<core::DriveEntry> driveEntriesOf(const core::StateDoc& doc, const std::string& parent);
// Folder names from the root down to parent joined by " / " (at most 32 steps).
std::string driveCrumbNameOf(const core::StateDoc& doc, const std::string& parent);
// The digest named by a cx-mail://blob/<64 hex> URI (query and fragment
// ignored); false for anything else.
std::pair<std::string, bool> parseCXBlobURI(std::string_view uri);

// A byte count as a short text: "999 B", "1.0 kB", "1.0 MiB", "1.0 GiB".
std::string fmtSize(std::int64_t b);

// The row keys of a folder mode, in list order.
std::vector<std::string> folderKeys(const std::string& mode, const MailList& mails, const core::StateDoc& doc,
                                    const std::string& driveParent);

struct RowText {
  std::string first;
  std::string second;
  bool read = false;  // a mail row that isRead
};
RowText rowText(const std::string& key, const core::StateDoc& doc, const MailIndex& byID);

// "<sender> · <date>[ 📎][ ⚡]", sender as senderName gives it.
std::string metaLine(const core::Mail& m, const std::string& sender);

// The list title of a folder mode; crumb is driveCrumbName for "drv".
std::string folderLabelFor(const std::string& mode, const std::string& crumb);

// The first line of an inbox entry that could not be decoded.
inline constexpr const char* UnreadableTitle = "Nicht lesbare Nachricht";
// The reader page of such an entry: the title, the reason and when it came.
std::string unreadablePage(const core::Mail& m);

// Where a reply to m goes: the address of a live contact that holds the sender's
// key (Lnaddr, else Email), else the start of the sender's key, which the relay
// resolves to the account holding that key.
std::string replyRecipient(const core::Mail& m, const core::StateDoc& doc);

// The sender as the user knows it: the name of a live contact whose "pubkey"
// holds the sender's key (any case, white space ignored), else the first 12
// hex digits of the key followed by "…".
std::string senderName(const core::Mail& m, const core::StateDoc& doc);

// "1 Eintrag", "2 Einträge", "0 Einträge".
std::string plural(std::int64_t n, std::string_view one, std::string_view many);

// Read marks. A mark's value orders the read/unread changes of one mail across
// devices: the highest value wins when documents merge, and an odd value means
// read, an even one unread. A mail opened for the first time gets 1, the value
// every client writes, so documents stay readable for every peer.
bool isRead(const core::StateDoc& doc, const std::string& msgID);
// Marks msgID read or unread with a value above any the document holds for it.
// False when it already was in that state (nothing changed).
bool setRead(core::StateDoc& doc, const std::string& msgID, bool read);
// Inbox mails shown and not read.
std::size_t unreadCount(const MailList& mails, const core::StateDoc& doc);

// The reply's quote: "Am <date> schrieb <name>:" and the plain text body with
// "> " in front of every line. HTML bodies are reduced to their text first.
std::string quoteBody(const core::Mail& m, const std::string& sender);
// "Fwd: " in front unless the subject already begins with "Fwd:".
std::string forwardSubject(const std::string& subject);

// "Re: " in front unless the subject already begins with "Re:" (case matters).
std::string replySubject(const std::string& subject);

// &, <, >, " escaped in one pass; nothing else changes.
std::string escHTML(std::string_view s);

// The simple reader page of a sent item.
std::string sentItemPage(const core::SentItem& s);

// The compose dialog's attachment label: "📎 a (1.5 MB), b (0.5 MB)" or "📎 keine Anhänge".
std::string attachmentLabel(const std::vector<core::ComposeAttachment>& atts);

// The first n characters (bytes) of s, or all of s when shorter.
std::string prefix(std::string_view s, std::size_t n);

}  // namespace app
