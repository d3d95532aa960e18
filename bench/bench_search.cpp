// The folder search while typing: one keystroke over 10,000 mails (the index
// prepared once per folder change), and building that index.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "app/searchlogic.h"

namespace {

// 10,000 mails with German text of a few hundred bytes each, some with
// attachments, about a tenth from senders in the address book.
struct Folder {
  app::MailList mails;
  core::StateDoc doc;
};

const Folder& folder() {
  static const Folder f = [] {
    Folder f;
    static const char* words[] = {"Rechnung", "Grüße",  "Überweisung", "Termin", "morgen", "Straße", "Köln",
                                  "Angebot",  "Vertrag", "Bitte",       "Danke",  "Woche",  "Ärger",  "Büro",
                                  "Projekt",  "Zahlung", "Lieferung",   "heute",  "Anhang", "Frage"};
    std::mt19937 rng(7);
    auto pick = [&] { return std::string(words[rng() % std::size(words)]); };
    for (int i = 0; i < 10000; ++i) {
      auto m = std::make_shared<core::Mail>();
      m->MsgID = std::to_string(1000000 + i);
      m->Subject = pick() + " " + pick() + " Nr. " + std::to_string(i);
      for (int w = 0; w < 60; ++w) m->Body += pick() + (w % 12 == 11 ? "\n" : " ");
      m->SenderPub = std::string(64, "0123456789abcdef"[i % 16]) + "02";
      m->SenderShort = m->SenderPub.substr(0, 12);
      if (i % 7 == 0) m->Attachments.push_back({"sha", pick() + "-" + std::to_string(i) + ".pdf", 1000, false, 0});
      f.mails.push_back(m);
    }
    for (int k = 0; k < 16; ++k) {
      core::Contact c;
      c.ID = "c" + std::to_string(k);
      c.Name = "Kontakt " + std::to_string(k);
      c.Pubkey = std::string(64, "0123456789abcdef"[k]) + "02";
      if (k % 8 == 0) f.doc.SaveContact(c);
    }
    return f;
  }();
  return f;
}

// A keystroke: the query typed so far, matched against the prepared index.
void BM_SearchKeystroke10k(benchmark::State& state) {
  const auto& f = folder();
  app::SearchIndex idx;
  idx.build("inbox", f.mails, f.doc);
  const std::string typed = "überweisung straße";
  std::size_t n = 1, hits = 0;
  for (auto _ : state) {
    hits = idx.match(typed.substr(0, n)).size();
    benchmark::DoNotOptimize(hits);
    n = n % typed.size() + 1;
  }
  state.counters["mails"] = static_cast<double>(idx.size());
}
BENCHMARK(BM_SearchKeystroke10k)->Unit(benchmark::kMillisecond);

void BM_SearchIndexBuild10k(benchmark::State& state) {
  const auto& f = folder();
  for (auto _ : state) {
    app::SearchIndex idx;
    idx.build("inbox", f.mails, f.doc);
    benchmark::DoNotOptimize(idx.size());
  }
}
BENCHMARK(BM_SearchIndexBuild10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
