// grid_walk [--records=N] [--rounds=R] [--renumber] [--shots=DIR] FILE.DB:
// what the shown grid costs while a handler walks the table.
//
// A form like the program's main window (a TDBGrid over a TDataSource over a
// TTable, through the forms layer and the Qt backend) is shown; once it is
// on the screen, one handler (a queued message, as a button click is) walks
// N records one Next at a time, first with the grid linked, then with the
// grid's DataSource cleared (no grid linked), R rounds in turn after one
// unlinked warm-up walk. With --renumber each step is the program's
// renumbering step instead (Edit, the number into Idx, Next stores it).
//
// With --shots=DIR the first linked walk stops its clock twice, at a third
// and at two thirds of the records, and has a second process take a picture
// of the screen (ImageMagick `import -window root DIR/walk-1.png`, walk-2):
// what the X server shows then is what the grid painted during the walk
// (see Walk for the pauses that let a display frame pass first).
//
// Prints name=value figures (seconds and the median ratio linked/unlinked).
// The window takes no input during the walk, like the program's own handlers.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Application.h"
#include "DBGrids.h"
#include "DBTables.h"
#include "DataSource.h"
#include "Fields.h"
#include "FormReader.h"
#include "Forms.h"
#include "ItemRenumber.h"
#include "Platform.h"
#include "QtBackend.h"

namespace {

// The program's main window, without its buttons.
const char kForm[] = R"(object WalkForm: TWalkForm
  Left = 217
  Top = 111
  BorderIcons = [biSystemMenu, biMinimize]
  BorderStyle = bsSingle
  Caption = 'grid_walk'
  ClientHeight = 359
  ClientWidth = 578
  Color = clBtnFace
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clWindowText
  Font.Height = -11
  Font.Name = 'MS Sans Serif'
  Font.Style = []
  PixelsPerInch = 96
  TextHeight = 13
  object DBGrid1: TDBGrid
    Left = 0
    Top = 0
    Width = 577
    Height = 313
    DataSource = DataSource1
    TabOrder = 0
    TitleFont.Charset = DEFAULT_CHARSET
    TitleFont.Color = clWindowText
    TitleFont.Height = -11
    TitleFont.Name = 'MS Sans Serif'
    TitleFont.Style = []
  end
  object Table1: TTable
    SessionName = 'Default'
  end
  object DataSource1: TDataSource
    DataSet = Table1
  end
end
)";

class TWalkForm : public TForm {
 public:
  explicit TWalkForm(TComponent* owner) : TForm(owner) {}
  std::string ClassName() const override { return "TWalkForm"; }
  TDBGrid* DBGrid1 = nullptr;
  TTable* Table1 = nullptr;
  TDataSource* DataSource1 = nullptr;

 protected:
  std::string_view FormDescription() const override { return {kForm, sizeof kForm - 1}; }
  void DeclareBindings(TFormBindings& bindings) override {
    bindings.Field("DBGrid1", &DBGrid1);
    bindings.Field("Table1", &Table1);
    bindings.Field("DataSource1", &DataSource1);
  }
};

struct TSettings {
  int records = 100000;
  int rounds = 5;
  bool renumber = false;
  // For profiling: walk only with the grid linked ("linked") or only
  // without ("unlinked"); empty: both in turn.
  std::string only;
  std::string shots;
  std::string table;
};

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// This thread's processor time, in seconds: the walk's own work, without
// the time other processes of a loaded machine took the processor away.
double CpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One walk of `records` steps from the first record; the seconds it took,
// less the pauses for the screenshots.
//
// A walk of 100 000 steps lasts about one display frame, too short for the
// grid to paint in it. So a walk with screenshots pauses twice for a little
// more than a frame, `kLead` steps before a third and two thirds of the way:
// the walk goes on (the grid sees a frame has passed and paints), and at a
// third (two thirds) it pauses again for the picture, which must show a row
// of those kLead steps.
constexpr int kLead = 5000;

struct TTimes {
  double wall = 0, cpu = 0;
};

TTimes Walk(TTable& table, const TSettings& s, bool shoot) {
  Clock::duration paused{};
  double cpuPaused = 0;
  int shot = 0;
  auto pause = [&](const auto& work) {
    auto t = Clock::now();
    double c = CpuSeconds();
    work();
    paused += Clock::now() - t;
    cpuPaused += CpuSeconds() - c;
  };
  auto marks = [&](int step) {
    if (!shoot) return;
    for (int mark : {s.records / 3, 2 * s.records / 3}) {
      if (step == mark - kLead) pause([] { ::usleep(20000); });
      if (step != mark) continue;
      pause([&] {
        std::string file = s.shots + "/walk-" + std::to_string(++shot) + ".png";
        std::string command = "import -window root '" + file + "'";
        if (std::system(command.c_str()) != 0)
          std::fprintf(stderr, "grid_walk: %s failed\n", command.c_str());
        std::printf("shot_%d=%s at_record=%d shows_a_record_from=%d\n", shot, file.c_str(),
                    table.RecNo(), table.RecNo() - kLead);
        std::fflush(stdout);
      });
    }
  };
  TField* idx = table.FieldByName("Idx");
  auto start = Clock::now();
  double cpuStart = CpuSeconds();
  table.First();
  for (int step = 1; step <= s.records && !table.Eof(); ++step) {
    if (s.renumber) {
      table.Edit();
      idx->SetAsInteger(step - 1);
    }
    table.Next();
    marks(step);
  }
  table.CheckBrowseMode();  // the last renumbered record is stored too
  return {Seconds(Clock::now() - start - paused), CpuSeconds() - cpuStart - cpuPaused};
}

void Run(TWalkForm& form, const TSettings& s) {
  // Let the window come up and paint before the walk, as a user's click
  // would find it.
  auto shown = Clock::now();
  while (Seconds(Clock::now() - shown) < 1.0) {
    Application->ProcessMessages();
    ::usleep(10000);
  }
  TTable& table = *form.Table1;
  TDBGrid& grid = *form.DBGrid1;
  TDataSource* source = form.DataSource1;
  if (table.RecordCount() < s.records)
    std::fprintf(stderr, "grid_walk: the table has only %d records\n", table.RecordCount());

  auto walk = [&](bool linked, bool shoot) {
    grid.SetDataSource(linked ? source : nullptr);
    TTimes t = Walk(table, s, shoot);
    grid.SetDataSource(source);
    return t;
  };
  walk(false, false);  // warm-up: page cache and the engine's caches
  // What one synchronous paint of the grid costs (the most a walk pays per
  // display frame), on a row in the middle of the table.
  table.SetRecNo(table.RecordCount() / 2);
  std::vector<double> paints;
  for (int i = 0; i < 21; ++i) {
    auto t = Clock::now();
    grid.Peer()->Invalidate();
    grid.Peer()->Update();
    paints.push_back(Seconds(Clock::now() - t));
  }
  std::vector<double> linked, unlinked, linkedCpu, unlinkedCpu;
  for (int r = 0; r < s.rounds; ++r) {
    TTimes l = s.only == "unlinked" ? TTimes{1, 1} : walk(true, r == 0 && !s.shots.empty());
    TTimes u = s.only == "linked" ? TTimes{1, 1} : walk(false, false);
    linked.push_back(l.wall), linkedCpu.push_back(l.cpu);
    unlinked.push_back(u.wall), unlinkedCpu.push_back(u.cpu);
    std::printf("round=%d linked=%.4f unlinked=%.4f ratio=%.3f linked_cpu=%.4f unlinked_cpu=%.4f "
                "cpu_ratio=%.3f\n",
                r + 1, l.wall, u.wall, l.wall / u.wall, l.cpu, u.cpu, l.cpu / u.cpu);
  }
  double l = Median(linked), u = Median(unlinked);
  double lc = Median(linkedCpu), uc = Median(unlinkedCpu);
  std::printf("records=%d rounds=%d mode=%s paint_ms=%.3f\n", s.records, s.rounds,
              s.renumber ? "renumber" : "next", Median(paints) * 1e3);
  std::printf("linked_s=%.4f unlinked_s=%.4f ratio=%.3f linked_ns_per_record=%.1f "
              "unlinked_ns_per_record=%.1f\n",
              l, u, l / u, l * 1e9 / s.records, u * 1e9 / s.records);
  std::printf("linked_cpu_s=%.4f unlinked_cpu_s=%.4f cpu_ratio=%.3f\n", lc, uc, lc / uc);
  std::fflush(stdout);
}

int Usage() {
  std::fprintf(stderr,
               "usage: grid_walk [--records=N] [--rounds=R] [--renumber] [--shots=DIR] FILE.DB\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  TSettings s;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, "--records=", 10) == 0)
      s.records = std::atoi(a + 10);
    else if (std::strncmp(a, "--rounds=", 9) == 0)
      s.rounds = std::max(1, std::atoi(a + 9));
    else if (std::strcmp(a, "--renumber") == 0)
      s.renumber = true;
    else if (std::strncmp(a, "--only=", 7) == 0)
      s.only = a + 7;
    else if (std::strncmp(a, "--shots=", 8) == 0)
      s.shots = a + 8;
    else if (a[0] != '-' && s.table.empty())
      s.table = a;
    else
      return Usage();
  }
  if (s.table.empty() || s.records < 1) return Usage();
  size_t slash = s.table.find_last_of('/');
  std::string dir = slash == std::string::npos ? "./" : s.table.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? s.table : s.table.substr(slash + 1);

  auto backend = CreateQtBackend(argc, argv);
  int code = 0;
  {
    TPlatform platform(backend.get());
    Application->Initialize();
    TWalkForm* form = nullptr;
    Application->CreateForm(&form);
    form->Table1->SetDatabaseName(dir);
    form->Table1->SetTableName(name);
    form->Table1->Open();
    Backend().Post([form, &s, &code] {
      try {
        Run(*form, s);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "grid_walk: %s\n", e.what());
        code = 1;
      }
      Application->Terminate();
    });
    Application->Run();
  }
  return code;
}
