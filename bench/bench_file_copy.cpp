// Links: morvat_app
// "Kopierer filer" of the file copy window over 500 files of 100 KB in the
// download folder, the window shown (offscreen) with its list filled by
// "Vis filer", against the same files copied by std::filesystem::copy_file
// and each copy fsync'ed:
//   KopiererFiler  the button: each file logged, selected, copied to a
//                  temporary name through the checked file layer, flushed
//                  and renamed over the receive folder's file;
//   CopyFileFsync  copy_file (overwriting) and an fsync of each copy.
// Each iteration empties both target folders, then times the two laps one
// after the other, which first taking turns. The goal: at most 1.3.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <QListWidget>
#include <QPushButton>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/forms/fil_kopi_form.h"
#include "bench/bench_times.h"
#include "bench/bench_tolva_data.h"
#include "platform/dataset/fields.h"
#include "platform/ui/application.h"

namespace {

namespace fs = std::filesystem;

constexpr int FileCount = 500;
constexpr std::size_t FileSize = 100 * 1024;

const TBenchRatios CopyRatios("copy_file and fsync's", {{"KopiererFiler", "CopyFileFsync"}});

struct TCopyData {
  TCopyData() {
    Download = Data.Folder / "Download";
    Receive = Data.Folder / "Modtag";
    Peer = Data.Folder / "Peer";
    for (const fs::path& folder : {Download, Receive, Peer, Data.Folder / "FilKopi"})
      fs::create_directories(folder);
    std::string bytes(FileSize, '\0');
    for (int i = 0; i < FileCount; ++i) {
      for (std::size_t b = 0; b < FileSize; ++b)
        bytes[b] = static_cast<char>('0' + (b * 7 + static_cast<std::size_t>(i)) % 43);
      std::ofstream(Download / Name(i), std::ios::binary) << bytes;
    }
    morvat::TMORVATTable& settings = *Data.DM->TSystem;
    settings.First();
    settings.Edit();
    settings.FieldByName(u"MappeFilerDownload")->SetAsString(rtl::WideOf(Download.string() + "/"));
    settings.FieldByName(u"MappeModtag")->SetAsString(rtl::WideOf(Receive.string() + "/"));
    settings.FieldByName(u"KopierFilType_1")->SetAsString(u"D*.LS*");
    settings.FieldByName(u"KopierFilType_2")->SetAsString(u"");
    settings.FieldByName(u"KopierFilType_3")->SetAsString(u"");
    settings.Post();
  }
  static std::string Name(int I) { return "D" + std::to_string(10000 + I) + ".LS1"; }
  static void Empty(const fs::path& Folder) {
    for (const auto& entry : fs::directory_iterator(Folder))
      fs::remove(entry.path());
  }

  tolva_bench::TTolvaData Data{"bench_file_copy", /*Filled=*/false};
  fs::path Download, Receive, Peer;
};

TCopyData* GData = nullptr;

// The peer's lap: each file copied over and its copy flushed.
void CopyFilesAndFsync() {
  for (int i = 0; i < FileCount; ++i) {
    const fs::path target = GData->Peer / TCopyData::Name(i);
    fs::copy_file(GData->Download / TCopyData::Name(i), target,
                  fs::copy_options::overwrite_existing);
    const int fd = ::open(target.c_str(), O_WRONLY);
    if (fd < 0 || ::fsync(fd) != 0) std::abort();
    ::close(fd);
  }
}

// Both laps within each iteration, so that both meet the same state of a
// disk that other work shares. Each iteration is one use of the window, as a
// user opens it: made, shown and listed before our lap, so that its log holds
// only this run's lines.
void BM_CopyFiles(benchmark::State& State) {
  TBenchLaps ours, theirs;
  const auto timeTheirs = [&] {
    const auto start = std::chrono::steady_clock::now();
    CopyFilesAndFsync();
    theirs.Add(SecondsSince(start));
  };
  bool oursFirst = true;
  for (auto _ : State) {
    TCopyData::Empty(GData->Receive);
    TCopyData::Empty(GData->Peer);
    tolva::TFilKopiForm form(*GData->Data.DM);
    form.show();
    form.ListDownloadedFiles();
    if (form.FileList()->count() != FileCount) State.SkipWithError("files not listed");
    QPushButton* copy = form.Button(QStringLiteral("Kopierer filer"));
    const auto timeOurs = [&] {
      const auto start = std::chrono::steady_clock::now();
      copy->click();
      ours.Add(SecondsSince(start));
    };
    if (oursFirst) {
      timeOurs();
      timeTheirs();
    } else {
      timeTheirs();
      timeOurs();
    }
    oursFirst = !oursFirst;
    form.hide();
  }
  BenchTimes().Note(State, "KopiererFiler", ours, FileCount);
  BenchTimes().Note(State, "CopyFileFsync", theirs, FileCount);
}
BENCHMARK(BM_CopyFiles)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  return tolva_bench::RunWithData(argc, argv, GData);
}
