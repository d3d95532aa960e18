#pragma once
// The account's synchronised state: read/spam/deleted marks, drafts, sent items,
// the address book and the drive directory. Records carry a timestamp raised on
// every save and stay behind as tombstones when deleted, so two devices' copies
// can be merged record by record without a common ancestor.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cx1/crypto.h"

namespace core {

struct Draft {
  std::string ID;
  std::int64_t Ts = 0;
  std::string To;
  std::string Subject;
  std::string Body;
  std::int64_t Gone = 0;
  bool operator==(const Draft&) const = default;
};

struct SentItem {
  std::string MsgID;
  std::int64_t Ts = 0;
  std::string To;
  std::string Subject;
  std::string Body;  // the first 2000 bytes
  std::int64_t Bytes = 0;
  bool operator==(const SentItem&) const = default;
};

struct Contact {
  std::string ID;
  std::int64_t Ts = 0;
  std::int64_t Gone = 0;
  std::string Name, Given, Org, Title, URL, Cell, Phone, Fax, Email, Addr, Lnaddr, Pubkey, PGP, Note, BTC, Crypto;
  bool operator==(const Contact&) const = default;
};

struct DriveEntry {
  std::string ID;
  std::int64_t Ts = 0;
  std::int64_t Gone = 0;
  std::string Name;
  std::string Parent;  // empty at the top level
  std::string Kind;    // "f" file, "d" folder
  std::int64_t Size = 0;       // bytes stored on the relay
  std::int64_t SizePlain = 0;  // bytes of the plain file
  std::string Mime;
  std::string Msha;  // digest of the chunk manifest blob
  bool operator==(const DriveEntry&) const = default;
};

// Dictionaries iterate in ascending byte order of their keys, as they are written.
struct StateDoc {
  std::map<std::string, std::int64_t> Read;
  std::map<std::string, std::int64_t> Spam;
  std::map<std::string, std::int64_t> Deleted;
  std::vector<Draft> Drafts;    // at most 30, ascending by Ts
  std::vector<SentItem> Sent;   // at most 150, newest first
  std::map<std::string, Contact> Contacts;
  std::map<std::string, DriveEntry> Files;

  // A read mark's value orders read/unread changes across devices (the
  // higher wins a merge): odd is read, even unread. A first read writes 1.
  void MarkRead(const std::string& msgID);
  bool IsRead(const std::string& msgID) const;
  void MarkDeleted(const std::string& msgID);
  void SaveDraft(Draft dr);
  void DelDraft(const std::string& id);
  std::vector<Draft> LiveDrafts() const;
  void AddSent(SentItem s);
  std::vector<SentItem> LiveSent() const;
  void SaveContact(Contact c);
  void DelContact(const std::string& id);
  std::vector<Contact> LiveContacts() const;
  void SaveFile(DriveEntry f);
  void DelFile(const std::string& id);
  std::vector<DriveEntry> LiveFiles() const;

  bool operator==(const StateDoc&) const = default;
};

inline constexpr std::size_t MaxDrafts = 30;
inline constexpr std::size_t MaxSent = 150;
inline constexpr std::size_t MaxSentBody = 2000;

StateDoc EmptyDoc();
// The new Ts of a record last stamped prev: max(prev, now) + 1.
std::int64_t reStamp(std::int64_t prev);
std::string ContactDisplay(const Contact& c);
void sortContactsByName(std::vector<Contact>& c);
void sortStableAsc(std::vector<Draft>& d);
void sortStableDesc(std::vector<SentItem>& s);
// UTF-16 code units; each invalid UTF-8 byte counts one.
std::size_t utf16Len(std::string_view s);
bool draftWins(const Draft& d, const Draft* cur);

// The document's JSON text: keys in field order, dictionaries sorted, empty
// optional fields left out, invalid UTF-8 written as U+FFFD.
std::string MarshalDoc(const StateDoc& doc);
// Parses a document's JSON (unknown keys ignored, absent collections empty).
base::Result<StateDoc> UnmarshalDoc(std::string_view json);

// base64 of ephemeral key || sealed JSON, encrypted for the account's own key.
base::Result<std::string> SealDoc(const cx1::crypto::PrivateKey& priv, const StateDoc& doc);
// Nothing (and no error) for a blob under 34 bytes; "state open: %w", "state json: %w".
base::Result<std::optional<StateDoc>> OpenStateDoc(const cx1::crypto::PrivateKey& priv, base::ByteView blob);
StateDoc MergeDocs(const StateDoc& a, const StateDoc& b);

// The clock reStamp reads; tests replace it. Returns the previous one.
using Clock = std::int64_t (*)();
Clock setClock(Clock c);

}  // namespace core
