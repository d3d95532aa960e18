// What the mail list shows: keys per folder, row texts, titles and the small
// texts of the reader and the compose dialog.
#include <gtest/gtest.h>

#include "app/listlogic.h"
#include "app/searchlogic.h"
#include "core/sanitize.h"

namespace {

using app::MailIndex;
using app::MailList;

// Every test mail has the same sender short key and receive time, so the expected row texts can be
// built from them. The optional flags add satoshis, dummy attachments and the signup mark.
std::shared_ptr<const core::Mail> mail(std::string id, std::string subject, std::int64_t sats = 0,
                                       int attachments = 0, bool signup = false) {
  auto m = std::make_shared<core::Mail>();
  m->MsgID = std::move(id);
  m->Subject = std::move(subject);
  m->SenderShort = "02aabbccddee";
  m->ReceivedAt = 1700000000;
  m->ReceivedSats = sats;
  for (int i = 0; i < attachments; ++i) m->Attachments.push_back({"sha", "a.txt", 1, false, 0});
  m->Signup = signup;
  return m;
}

// rowText looks mails up by MsgID through this map.
MailIndex index(const MailList& l) {
  MailIndex idx;
  for (const auto& m : l) idx[m->MsgID] = m;
  return idx;
}

TEST(FolderKeys, InboxLeavesOutDeletedMailsAndKeepsOrder) {
  MailList mails{mail("aa", "A"), mail("bb", "B"), mail("cc", "C")};
  core::StateDoc doc;
  doc.MarkDeleted("bb");
  // The deleted mail is dropped, and the others keep the order of the input list.
  EXPECT_EQ(app::folderKeys("inbox", mails, doc, ""), (std::vector<std::string>{"aa", "cc"}));
  // Positions refer to the list as shown: the second row is C.
  EXPECT_EQ(app::inboxVisible(mails, doc).at(1)->MsgID, "cc");
  // An unknown mode lists the inbox.
  EXPECT_EQ(app::folderKeys("bogus", mails, doc, ""), (std::vector<std::string>{"aa", "cc"}));
}

TEST(FolderKeys, OtherFoldersUseTheirPrefixesAndOrders) {
  core::StateDoc doc;
  // m1 and m3 share timestamp 100, which exercises the tie-break by id.
  doc.Sent = {{"m1", 100, "x", "old", "", 0}, {"m2", 300, "x", "new", "", 0}, {"m3", 100, "x", "old2", "", 0}};
  // d2, whose last field is 1, must be missing from the drafts list.
  doc.Drafts = {{"d1", 5, "", "", "", 0}, {"d2", 6, "", "", "", 1}, {"d3", 7, "", "", "", 0}};
  core::Contact c1;
  c1.ID = "c1";
  c1.Name = "Zora";
  core::Contact c2;
  c2.ID = "c2";
  c2.Name = "Anna";
  core::Contact c3;
  c3.ID = "c3";
  c3.Gone = 1;
  // c3 has Gone set and must be missing. The others are sorted by Name, so Anna (c2) comes before
  // Zora (c1).
  doc.Contacts = {{"c1", c1}, {"c2", c2}, {"c3", c3}};
  doc.Files["f1"] = {"f1", 1, 0, "b.txt", "", "f", 1, 1, "", ""};
  doc.Files["f2"] = {"f2", 1, 0, "zz", "", "d", 0, 0, "", ""};
  doc.Files["f3"] = {"f3", 1, 0, "a.txt", "", "f", 1, 1, "", ""};
  doc.Files["f4"] = {"f4", 1, 0, "inner", "f2", "f", 1, 1, "", ""};
  // f4 lies inside f2, so it is not at the top level. f5 has its third field set to 1 and is left
  // out.
  doc.Files["f5"] = {"f5", 1, 1, "gone", "", "f", 1, 1, "", ""};

  // Sent: newest first, equal timestamps by id (descending), the same on every device.
  EXPECT_EQ(app::folderKeys("sent", {}, doc, ""), (std::vector<std::string>{"s:m2", "s:m3", "s:m1"}));
  // Drafts keep d1 before d3, and the left-out d2 leaves no gap.
  EXPECT_EQ(app::folderKeys("drafts", {}, doc, ""), (std::vector<std::string>{"d:d1", "d:d3"}));
  // Contacts sort by name, not by id: Anna's key "c:c2" comes first.
  EXPECT_EQ(app::folderKeys("ab", {}, doc, ""), (std::vector<std::string>{"c:c2", "c:c1"}));
  // Folders first, then files, each by name.
  EXPECT_EQ(app::folderKeys("drv", {}, doc, ""), (std::vector<std::string>{"f:f2", "f:f3", "f:f1"}));
  // The last argument picks the drive folder whose direct children are listed.
  EXPECT_EQ(app::folderKeys("drv", {}, doc, "f2"), (std::vector<std::string>{"f:f4"}));
}

TEST(RowText, EachKindOfRow) {
  // An empty subject, 21 sats, two attachments and the signup flag make every marker of a mail row
  // appear together.
  auto m = mail("aa", "", 21, 2, true);
  auto plain = mail("bb", "Hallo", 0, 0);
  MailIndex byID = index({m, plain});
  core::StateDoc doc;
  doc.MarkRead("bb");
  doc.Drafts = {{"d1", 1700000000, "bob", "", "text", 0}, {"d2", 1, "", "x", "", 1}};
  doc.Sent = {{"s1", 1700000000, "carol", "Betreff", "", 0}};
  core::Contact c;
  c.ID = "c1";
  c.Pubkey = std::string(66, 'a');
  c.Org = "Familie";
  c.Email = "x@example.invalid";
  doc.Contacts["c1"] = c;
  doc.Files["f1"] = {"f1", 1, 0, "doc.pdf", "", "f", 5000, 1048576, "", ""};
  doc.Files["f2"] = {"f2", 1, 0, "belege", "", "d", 0, 0, "", ""};
  const std::string date = core::FormatDateDE(1700000000);

  struct Case {
    std::string key, first, second;
    bool read;
  } cases[] = {
      {"aa", "[🔑 Registrierung] (ohne Betreff)", "02aabbccddee… · " + date + " 📎 ⚡", false},
      {"bb", "Hallo", "02aabbccddee… · " + date, true},
      {"zz", "(gelöscht)", "", false},
      {"d:d1", "(ohne Betreff)", "Entwurf · An: bob · " + date, false},
      {"d:d2", "(gelöscht)", "", false},
      {"s:s1", "Betreff", "An: carol · " + date + " ✓", false},
      {"s:nope", "(gelöscht)", "", false},
      {"c:c1", "aaaaaaaaaaaa…", "Familie · x@example.invalid", false},
      {"f:f1", "📄 doc.pdf", "1.0 MiB", false},
      {"f:f2", "📁 belege", "", false},
      {"f:none", "(gelöscht)", "", false},
  };
  for (const auto& tc : cases) {
    auto t = app::rowText(tc.key, doc, byID);
    EXPECT_EQ(t.first, tc.first) << tc.key;
    EXPECT_EQ(t.second, tc.second) << tc.key;
    EXPECT_EQ(t.read, tc.read) << tc.key;
  }

  // A contact's second line prefers the Lightning address to the e-mail.
  doc.Contacts["c1"].Lnaddr = "zap@example.invalid";
  EXPECT_EQ(app::rowText("c:c1", doc, byID).second, "Familie · zap@example.invalid");
  doc.Contacts["c1"].Org.clear();
  // With Org cleared, its " · " separator goes too.
  EXPECT_EQ(app::rowText("c:c1", doc, byID).second, "zap@example.invalid");
}

TEST(FolderLabel, Titles) {
  struct {
    const char *mode, *crumb, *want;
  } cases[] = {
      {"ab", "", "Adressbuch"},     {"drv", "", "Laufwerk"},       {"drv", "a / b", "🗂 a / b"},
      {"sent", "", "Gesendet"},     {"drafts", "", "Entwürfe"},    {"inbox", "", "Posteingang"},
      {"other", "", "Posteingang"},
  };
  // The drive title shows the crumb when there is one, and any unknown mode falls back to the
  // inbox title.
  for (const auto& c : cases) EXPECT_EQ(app::folderLabelFor(c.mode, c.crumb), c.want) << c.mode;
}

TEST(Drive, CrumbNameFollowsParentsAndStopsOnACycle) {
  core::StateDoc doc;
  doc.Files["a"] = {"a", 1, 0, "belege", "", "d", 0, 0, "", ""};
  doc.Files["b"] = {"b", 1, 0, "2026", "a", "d", 0, 0, "", ""};
  EXPECT_EQ(app::driveCrumbNameOf(doc, ""), "");
  // Names are joined with " / " from the top level down to the folder itself.
  EXPECT_EQ(app::driveCrumbNameOf(doc, "b"), "belege / 2026");
  // An empty id and an unknown id both give an empty crumb.
  EXPECT_EQ(app::driveCrumbNameOf(doc, "missing"), "");
  // Two folders naming each other as parent: the walk ends after 32 steps.
  doc.Files["x"] = {"x", 1, 0, "X", "y", "d", 0, 0, "", ""};
  doc.Files["y"] = {"y", 1, 0, "Y", "x", "d", 0, 0, "", ""};
  const auto crumb = app::driveCrumbNameOf(doc, "x");
  std::size_t parts = 1;
  // The number of parts is the number of separators plus one.
  for (std::size_t p = crumb.find(" / "); p != std::string::npos; p = crumb.find(" / ", p + 1)) ++parts;
  EXPECT_EQ(parts, 32u);
  // The walk starts at x and puts each parent in front, so the crumb ends with "Y / X".
  EXPECT_TRUE(crumb.ends_with("Y / X"));
}

// A folder deleted on one device while another uploaded into it: the file is
// listed at the top level (and so is a subfolder), not hidden under the tombstone.
TEST(Drive, EntriesUnderADeletedFolderShowAtTheTop) {
  core::StateDoc doc;
  // The third field, 1, marks "dead" as deleted.
  doc.Files["dead"] = {"dead", 5, 1, "", "", "", 0, 0, "", ""};
  doc.Files["live"] = {"live", 1, 0, "Belege", "", "d", 0, 0, "", ""};
  doc.Files["f1"] = {"f1", 6, 0, "strand.jpg", "dead", "f", 90, 17, "image/jpeg", "m"};
  doc.Files["f2"] = {"f2", 6, 0, "rechnung.pdf", "live", "f", 90, 17, "application/pdf", "m"};
  doc.Files["d2"] = {"d2", 6, 0, "Unterordner", "dead", "d", 0, 0, "", ""};
  std::vector<std::string> top;
  for (const auto& e : app::driveEntriesOf(doc, "")) top.push_back(e.ID);
  // Folders come first (live, then d2), then files. Both d2 and f1 belong to the deleted folder
  // but are listed at the top level.
  EXPECT_EQ(top, (std::vector<std::string>{"live", "d2", "f1"}));
  // The deleted folder itself lists nothing.
  EXPECT_TRUE(app::driveEntriesOf(doc, "dead").empty());
  ASSERT_EQ(app::driveEntriesOf(doc, "live").size(), 1u);
  EXPECT_EQ(app::driveEntriesOf(doc, "live")[0].ID, "f2");
}

TEST(Drive, FmtSize) {
  struct {
    std::int64_t b;
    const char* want;
  } cases[] = {
      {0, "0 B"},           {999, "999 B"},             {1000, "1.0 kB"},
      {1048575, "1048.6 kB"}, {1048576, "1.0 MiB"},     {1572864, "1.5 MiB"},
      {1073741824, "1.0 GiB"}, {5368709120, "5.0 GiB"},
  };
  // Up to 1048575 bytes the size is shown in decimal kilobytes (1048575 gives "1048.6 kB"). From
  // 1048576 (2^20) on it is shown in binary MiB, and from 2^30 in GiB; 1572864 / 1048576 = 1.5.
  for (const auto& c : cases) EXPECT_EQ(app::fmtSize(c.b), c.want) << c.b;
}

TEST(Texts, ReplySubject) {
  struct {
    const char *in, *want;
  } cases[] = {
      {"Hallo", "Re: Hallo"}, {"Re: Hallo", "Re: Hallo"}, {"Re:x", "Re:x"},
      {"RE: Hallo", "Re: RE: Hallo"}, {"re: x", "Re: re: x"}, {"", "Re: "},
  };
  // Only a leading "Re:" in exactly this case counts as already a reply, with or without the
  // space. "RE:" and "re:" get a new prefix, and an empty subject becomes "Re: ".
  for (const auto& c : cases) EXPECT_EQ(app::replySubject(c.in), c.want) << c.in;
}

TEST(Texts, SentItemPageEscapesSubjectAndBodyAndKeepsLineBreaks) {
  core::SentItem s{"m", 1, "to", "<b>Fett</b> & \"x\"", "a<script>b'\nzweite Zeile\n\n  eingerückt", 0};
  // <, >, & and " are escaped, but the apostrophe is kept. Line breaks and leading spaces survive
  // inside a pre element with pre-wrap.
  EXPECT_EQ(app::sentItemPage(s),
            "<html><body style='font-family:sans-serif;padding:16px'><h3>&lt;b&gt;Fett&lt;/b&gt; &amp; "
            "&quot;x&quot;</h3><pre style='white-space:pre-wrap;font-family:inherit'>a&lt;script&gt;b'\nzweite "
            "Zeile\n\n  eingerückt</pre></body></html>");
}

// Read and unread survive merging with another device's document: the later
// change wins, whichever document it came in.
TEST(ReadMarks, UnreadAgainAndMergedAcrossDevices) {
  core::StateDoc doc;
  EXPECT_FALSE(app::isRead(doc, "m"));
  // setRead returns whether the document changed, so marking a never-read mail unread, or a read
  // mail read again, returns false.
  EXPECT_FALSE(app::setRead(doc, "m", false));  // never read: nothing to change
  EXPECT_TRUE(app::setRead(doc, "m", true));
  EXPECT_EQ(doc.Read.at("m"), 1);  // the value every client writes on first opening
  EXPECT_FALSE(app::setRead(doc, "m", true));
  const core::StateDoc readOnPhone = doc;

  EXPECT_TRUE(app::setRead(doc, "m", false));
  EXPECT_FALSE(app::isRead(doc, "m"));
  // The unread mark beats the older read mark in either merge order.
  EXPECT_FALSE(app::isRead(core::MergeDocs(doc, readOnPhone), "m"));
  EXPECT_FALSE(app::isRead(core::MergeDocs(readOnPhone, doc), "m"));

  const core::StateDoc unreadHere = doc;
  EXPECT_TRUE(app::setRead(doc, "m", true));
  // Reading the mail again produces a mark newer than the unread one, so it wins in both orders.
  EXPECT_TRUE(app::isRead(core::MergeDocs(doc, unreadHere), "m"));
  EXPECT_TRUE(app::isRead(core::MergeDocs(unreadHere, doc), "m"));
  // A mark of an older peer (1) counts as read.
  core::StateDoc old;
  old.MarkRead("x");
  EXPECT_TRUE(app::isRead(old, "x"));

  MailList mails{mail("aa", "A"), mail("bb", "B"), mail("cc", "C")};
  doc = {};
  app::setRead(doc, "aa", true);
  doc.MarkDeleted("cc");
  // Only bb is unread: aa was read and cc is deleted, and deleted mails are not counted.
  EXPECT_EQ(app::unreadCount(mails, doc), 1u);
  app::setRead(doc, "aa", false);
  // Marking aa unread again brings the count back to 2.
  EXPECT_EQ(app::unreadCount(mails, doc), 2u);
}

TEST(Texts, ReplyAndForwardQuoteTheOriginal) {
  auto m = std::make_shared<core::Mail>(*mail("aa", "Termin"));
  m->Body = "Hallo,\r\nwie geht's?\n> alt\n\nGruß\n";
  const std::string date = core::FormatDateDE(1700000000);
  EXPECT_EQ(app::quoteBody(*m, "Erika"),
            "\n\nAm " + date + " schrieb Erika:\n> Hallo,\n> wie geht's?\n>> alt\n>\n> Gruß\n");
  m->Body = "<p>Erste &amp; <b>zweite</b></p><p>Zeile</p>";
  // An HTML body is quoted as text: tags are removed, &amp; is decoded and each paragraph becomes
  // its own line.
  EXPECT_EQ(app::quoteBody(*m, "Erika"), "\n\nAm " + date + " schrieb Erika:\n> Erste & zweite\n> Zeile\n");
  EXPECT_EQ(app::forwardSubject("Termin"), "Fwd: Termin");
  // An existing "Fwd: " prefix is not doubled.
  EXPECT_EQ(app::forwardSubject("Fwd: Termin"), "Fwd: Termin");
}

TEST(Texts, AttachmentLabel) {
  EXPECT_EQ(app::attachmentLabel({}), "📎 keine Anhänge");
  std::vector<core::ComposeAttachment> atts{{"a.bin", base::Bytes(1572864)}, {"b.bin", base::Bytes(524288)}};
  // Sizes are divided by 1048576 and shown with one decimal: 1572864 gives 1.5 and 524288 gives
  // 0.5.
  EXPECT_EQ(app::attachmentLabel(atts), "📎 a.bin (1.5 MB), b.bin (0.5 MB)");
}

TEST(Texts, PrefixTakesAtMostN) {
  EXPECT_EQ(app::prefix("0123456789abcdef", 12), "0123456789ab");
  EXPECT_EQ(app::prefix("short", 12), "short");
}

}  // namespace

namespace {

// An inbox entry that did not decode: its own row, and a page that says why.
TEST(Unreadable, RowAndPageShowTheReason) {
  core::InboxMessage in;
  in.Seq = 17;
  in.ReceivedAt = 1700000000;
  // The sequence number becomes the MsgID "seq:17", so the entry can be listed and deleted like a
  // mail.
  auto m = std::make_shared<core::Mail>(core::UnreadableMail(in, "payload decrypt: <kaputt>"));
  ASSERT_TRUE(m->unreadable());
  EXPECT_EQ(m->MsgID, "seq:17");
  MailList mails{m};
  core::StateDoc doc;
  EXPECT_EQ(app::folderKeys("inbox", mails, doc, ""), std::vector<std::string>{"seq:17"});
  auto t = app::rowText("seq:17", doc, index(mails));
  EXPECT_EQ(t.first, "Nicht lesbare Nachricht");
  // The second line is the decode error followed by the date.
  EXPECT_EQ(t.second, "payload decrypt: <kaputt> · " + core::FormatDateDE(1700000000));
  // Deleting it keeps it out of the list like any mail.
  doc.MarkDeleted("seq:17");
  EXPECT_TRUE(app::folderKeys("inbox", mails, doc, "").empty());
  const std::string page = app::unreadablePage(*m);
  // The reason is HTML-escaped on the page, so <kaputt> appears as &lt;kaputt&gt;.
  EXPECT_NE(page.find("<h3>Nicht lesbare Nachricht</h3><p>payload decrypt: &lt;kaputt&gt;</p>"), std::string::npos)
      << page;
}

// A reply goes to the address the address book holds for the sender's key, else
// to the start of that key.
TEST(Texts, ReplyRecipient) {
  auto m = std::make_shared<core::Mail>();
  m->SenderPub = "02aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899";
  m->SenderShort = "02aabbccddee";
  struct Case {
    std::string name, pubkey, lnaddr, email, want;
  } cases[] = {
      {"no contact", "", "", "", "02aabbccddee"},
      {"lightning address", m->SenderPub, "bob", "bob@example.org", "bob"},
      {"e-mail only", m->SenderPub, "", "bob@example.org", "bob@example.org"},
      {"key in capitals", "02AABBCCDDEEFF00112233445566778899AABBCCDDEEFF00112233445566778899", "bob", "", "bob"},
      {"no address", m->SenderPub, "", "", "02aabbccddee"},
      {"another key", "03" + m->SenderPub.substr(2), "eve", "", "02aabbccddee"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    core::StateDoc doc;
    if (!tc.pubkey.empty()) {
      core::Contact c;
      c.ID = "c1";
      c.Name = "Bob";
      c.Pubkey = tc.pubkey;
      c.Lnaddr = tc.lnaddr;
      c.Email = tc.email;
      doc.SaveContact(c);
    }
    // Each case uses a fresh document, so contacts from earlier cases cannot match.
    EXPECT_EQ(app::replyRecipient(*m, doc), tc.want);
  }
}

// The list and the reader name a sender by the contact that holds its key,
// however the key was typed into the card.
TEST(Texts, SenderName) {
  auto m = std::make_shared<core::Mail>();
  m->SenderPub = "02aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899";
  m->SenderShort = "02aabbccddee";
  struct Case {
    std::string name, pubkey, cname, given, want;
    bool gone = false;
  } cases[] = {
      {"no contact", "", "", "", "02aabbccddee…"},
      {"same key", m->SenderPub, "Bob", "", "Bob"},
      {"capitals and spaces", "02AABB CCDDEEFF0011 2233445566778899AABBCCDDEEFF00112233445566778899\n", "Bob", "", "Bob"},
      {"given name only", m->SenderPub, "", "Robert", "Robert"},
      {"no name", m->SenderPub, " ", "", "02aabbccddee…"},
      {"another key", "03" + m->SenderPub.substr(2), "Eve", "", "02aabbccddee…"},
      {"deleted contact", m->SenderPub, "Bob", "", "02aabbccddee…", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    core::StateDoc doc;
    if (!tc.pubkey.empty()) {
      core::Contact c;
      c.ID = "c1";
      c.Name = tc.cname;
      c.Given = tc.given;
      c.Pubkey = tc.pubkey;
      doc.SaveContact(c);
      if (tc.gone) doc.DelContact("c1");
    }
    EXPECT_EQ(app::senderName(*m, doc), tc.want);
  }
}

TEST(Texts, Plural) {
  EXPECT_EQ(app::plural(0, "Eintrag", "Einträge"), "0 Einträge");
  EXPECT_EQ(app::plural(1, "Eintrag", "Einträge"), "1 Eintrag");
  // The singular is used only for exactly 1. Both 0 and 2 take the plural.
  EXPECT_EQ(app::plural(2, "Eintrag", "Einträge"), "2 Einträge");
}

// The folder search: every word somewhere in subject, body, sender name or
// attachment names, case folded for German capitals too.
TEST(Search, MatchesEveryWordInAnyFieldIgnoringCase) {
  auto a = std::make_shared<core::Mail>(*mail("aa", "Rechnung März"));
  a->Body = "Die ÜBERWEISUNG ist raus.";
  a->SenderPub = std::string(66, 'b');
  a->Attachments = {{"sha", "Beleg-2024.PDF", 1, false, 0}};
  auto b = std::make_shared<core::Mail>(*mail("bb", "Grüße aus Köln"));
  b->Body = "STRAßE";
  auto gone = std::make_shared<core::Mail>(*mail("cc", "Rechnung alt"));
  core::StateDoc doc;
  doc.MarkDeleted("cc");
  core::Contact c;
  c.ID = "c1";
  c.Name = "Erika Ärmel";
  // The contact's key differs from the sender's only in case ('B' against 'b'), and it still
  // supplies the name "Erika Ärmel" for the search.
  c.Pubkey = std::string(66, 'B');
  doc.Contacts["c1"] = c;
  doc.Sent = {{"s1", 1, "bob", "Angebot", "zeile eins\nÖlpreis", 0}};

  app::SearchIndex idx;
  // build takes the folder mode, and deleted mails are left out of the index.
  idx.build("inbox", {a, b, gone}, doc);
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"aa", "bb"}},
      {"   ", {"aa", "bb"}},
      {"rechnung", {"aa"}},           // subject; the deleted one is not listed
      {"überweisung", {"aa"}},        // body, capital umlaut folded
      {"MÄRZ", {"aa"}},
      {"ärmel", {"aa"}},              // the contact's name for the sender
      {"beleg-2024.pdf", {"aa"}},     // attachment name
      {"köln grüße", {"bb"}},         // every word, any order
      {"köln rechnung", {}},
      {"straße", {"bb"}},
      {"xyz", {}},
  };
  for (const auto& tc : cases) EXPECT_EQ(idx.match(tc.query), tc.want) << tc.query;

  idx.build("sent", {a, b}, doc);
  // In the sent folder the keys carry "s:", and the body is searched past its first line.
  EXPECT_EQ(idx.match("ÖLPREIS"), (std::vector<std::string>{"s:s1"}));
  // Capital umlauts and ẞ fold to lower case, while × has no case and is kept as it is.
  EXPECT_EQ(app::foldCase("ÄÖÜ ẞ × Ab"), "äöü ß × ab");
}

}  // namespace
