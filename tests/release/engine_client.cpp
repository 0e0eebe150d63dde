// A program of someone else's, built against an installed engine with
// pkg-config (install_test.sh): it includes only the installed headers and
// links only the installed libraries.
//
//   engine_client DIR TABLE SEQ          prints record SEQ as NAME=VALUE lines
//   engine_client DIR TABLE append N S   appends a record: the first field
//                                        (long) N, the second (alpha) S
// Exit 0 done, 1 an engine call failed (its status on stderr), 64 usage.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pdx/codec.h"
#include "pdx/engine.h"

namespace {

int failed(const pdx::Status& st) {
  std::fprintf(stderr, "engine_client: %s\n", st.to_string().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool append = argc == 6 && std::string(argv[3]) == "append";
  if (argc != 4 && !append) {
    std::fprintf(stderr, "usage: engine_client DIR TABLE SEQ | DIR TABLE append N S\n");
    return 64;
  }
  auto engine = pdx::create_engine();
  auto db = engine->connect(argv[1]);
  if (!db.ok()) return failed(db.status());
  pdx::OpenOptions options;
  options.read_only = !append;
  auto opened = db.value()->open_table(argv[2], options);
  if (!opened.ok()) return failed(opened.status());
  pdx::Table& table = *opened.value();
  const auto& fields = table.fields();

  pdx::Record rec;
  if (append) {
    if (fields.size() < 2 || fields[0].type != pdx::FieldType::kLong ||
        fields[1].type != pdx::FieldType::kAlpha) {
      std::fprintf(stderr, "engine_client: append needs a long and an alpha field first\n");
      return 64;
    }
    rec.data.assign(table.info().record_size, 0);
    pdx::codec::encode_long(std::atoi(argv[4]), rec.data.data() + fields[0].offset);
    pdx::codec::encode_alpha(argv[5], rec.data.data() + fields[1].offset, fields[1].size);
    auto at = table.append(rec);
    if (!at.ok()) return failed(at.status());
    std::printf("appended at %u of %u\n", at.value(), table.record_count());
    return 0;
  }

  if (pdx::Status st = table.read(static_cast<uint32_t>(std::atoi(argv[3])), &rec); !st.ok())
    return failed(st);
  for (const auto& f : fields) {
    const uint8_t* p = rec.data.data() + f.offset;
    std::string value = "?";
    int32_t n = 0;
    if (f.type == pdx::FieldType::kLong)
      value = pdx::codec::decode_long(p, &n) ? std::to_string(n) : "";
    else if (f.type == pdx::FieldType::kAlpha)
      value = pdx::codec::decode_alpha(p, f.size);
    std::printf("%s=%s\n", f.name.c_str(), value.c_str());
  }
  return 0;
}
