#include "px_update.h"

#include <cstring>

#include "format.h"
#include "px_build.h"
#include "table_impl.h"

namespace pdx {

Status install_px(FileSystem* fs, const std::string& tmp, const std::string& px) { return fs->rename(tmp, px); }

Status build_px(FileSystem* fs, const std::string& db_path, const TableHeader& header,
                const std::vector<PxBlock>& chain, std::string* tmp_out, std::string* px_out) {
  PxSpec spec;
  spec.version = header.info.version_byte;
  for (int i = 0; i < header.info.key_fields; ++i) spec.keys.push_back(header.fields[i]);
  spec.sort_order = header.info.sort_order;
  spec.checksum = header.checksum;
  const size_t slash = db_path.rfind('/');
  spec.table_name = slash == std::string::npos ? db_path : db_path.substr(slash + 1);
  spec.block_size = px_block_size(spec, header.info.block_size);
  spec.change_count = static_cast<uint8_t>(header.raw[fmt::kChangeCount1] ? header.raw[fmt::kChangeCount1] : 1);

  std::string px_path = find_companion(fs, db_path, ".PX");
  if (px_path.empty()) {
    const size_t dot = db_path.rfind('.');
    px_path = (dot == std::string::npos || (slash != std::string::npos && dot < slash) ? db_path
                                                                                       : db_path.substr(0, dot)) +
              ".PX";
  } else {
    auto old = fs->open(px_path, OpenMode::kRead);
    if (old.ok()) {
      uint8_t h[fmt::kFixedEnd + 2 * fmt::kMaxKeyFields + fmt::kPointerSize + fmt::kTableNameSize7] = {};
      size_t got = 0;
      if (old.value()->read_at(0, h, sizeof h, &got).ok() && got >= fmt::kFixedEnd) {
        const uint32_t kb = h[fmt::kMaxTableSize];
        if (kb >= fmt::kMinBlockKb && kb <= fmt::kMaxBlockKb &&
            (kb * 1024 - fmt::kBlockHeaderSize) / px_entry_size(spec) >= 3)
          spec.block_size = kb * 1024;
        spec.unknown12 = fmt::le16(h + 0x12);
        // Each store counts as one index change; 0 is never written (the
        // original engine reports such an index as invalid).
        uint8_t cc = static_cast<uint8_t>(h[fmt::kIndexChangeCount] + 1);
        spec.change_count = cc == 0 ? 1 : cc;
        spec.checksum = fmt::le32(h + fmt::kEncryption1);
        const size_t name_at = fmt::kFixedEnd + spec.keys.size() * fmt::kFieldInfoSize + fmt::kPointerSize;
        const size_t area = spec.version >= fmt::kVersion7 ? fmt::kTableNameSize7 : fmt::kTableNameSize;
        if (name_at + area <= got) {
          size_t n = 0;
          while (n < area && h[name_at + n] != 0) ++n;
          if (n > 0) spec.table_name.assign(reinterpret_cast<const char*>(h + name_at), n);
        }
      }
    }
  }

  const std::string tmp = px_path + ".new";
  {
    auto file = fs->open(tmp, OpenMode::kCreate);
    if (!file.ok()) return file.status();
    PxWriter w(file.value().get(), spec);
    for (const auto& b : chain) {
      if (b.count == 0) continue;
      Status st = w.add(b.first_key->data(), static_cast<uint16_t>(b.block), b.count);
      if (!st.ok()) {
        fs->remove(tmp);
        return st;
      }
    }
    Status st = w.finish();
    if (!st.ok()) {
      fs->remove(tmp);
      return st;
    }
  }
  *tmp_out = tmp;
  *px_out = px_path;
  return Status();
}

}  // namespace pdx
