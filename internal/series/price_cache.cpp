#include "internal/series/price_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace morva::series {
namespace {

// '2': the header names the candle time; copies of the first form are made again.
constexpr char kMagic[8] = {'M', 'O', 'R', 'V', 'A', 'P', 'C', '2'};
constexpr size_t kColumnsRoom = 200;  // the --columns text, zero-padded

// What the copy was made from; the ticks follow it.
struct Header {
  char magic[8];
  uint64_t csvSize;
  int64_t csvMtimeNanos;
  uint64_t count;
  char columns[kColumnsRoom];
  uint64_t candle;  // CandleTime: the ticks of kOpen are a candle later than the rows' times
};
static_assert(sizeof(Header) % alignof(Tick) == 0);

std::string columnsText(const std::optional<CsvColumns>& c) {
  return c ? c->time + "," + c->price : std::string();
}

// The header a copy of the CSV as it is now would carry; none when the CSV cannot be stat'ed
// or its columns are too long to record.
std::optional<Header> expected(const std::string& csvPath, const std::optional<CsvColumns>& c,
                               CandleTime candle) {
  struct stat st {};
  const std::string cols = columnsText(c);
  if (::stat(csvPath.c_str(), &st) != 0 || cols.size() >= kColumnsRoom) return std::nullopt;
  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.csvSize = static_cast<uint64_t>(st.st_size);
  h.csvMtimeNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  std::memcpy(h.columns, cols.data(), cols.size());
  h.candle = static_cast<uint64_t>(candle);
  return h;
}

class MappedSource final : public PriceSource {
 public:
  MappedSource(void* map, size_t bytes, const Tick* ticks, size_t count)
      : map_(map), bytes_(bytes), ticks_(ticks), count_(count) {}
  ~MappedSource() override { ::munmap(map_, bytes_); }
  Result<size_t> Read(std::span<Tick> out) override {
    size_t n = std::min(out.size(), count_ - pos_);
    std::copy_n(ticks_ + pos_, n, out.begin());
    pos_ += n;
    return n;
  }
  std::optional<std::span<const Tick>> Held() override {
    // Read again and again from now on, not once through.
    ::madvise(map_, bytes_, MADV_NORMAL);
    ::madvise(map_, bytes_, MADV_WILLNEED);
    return std::span<const Tick>(ticks_ + pos_, count_ - pos_);
  }

 private:
  void* map_;
  size_t bytes_;
  const Tick* ticks_;
  size_t count_;
  size_t pos_ = 0;
};

// The cache mapped, when it is there and made from the CSV as it is now.
std::unique_ptr<PriceSource> mapIfFresh(const std::string& path, const Header& want) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  void* map = MAP_FAILED;
  size_t bytes = 0;
  if (::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= sizeof(Header)) {
    bytes = static_cast<size_t>(st.st_size);
    map = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
  }
  ::close(fd);
  if (map == MAP_FAILED) return nullptr;
  Header h;
  std::memcpy(&h, map, sizeof h);
  const bool fresh = std::memcmp(h.magic, want.magic, sizeof h.magic) == 0 &&
                     h.csvSize == want.csvSize && h.csvMtimeNanos == want.csvMtimeNanos &&
                     std::memcmp(h.columns, want.columns, kColumnsRoom) == 0 &&
                     h.candle == want.candle &&
                     h.count == (bytes - sizeof(Header)) / sizeof(Tick) &&
                     (bytes - sizeof(Header)) % sizeof(Tick) == 0;
  if (!fresh) {
    ::munmap(map, bytes);
    return nullptr;
  }
  ::madvise(map, bytes, MADV_SEQUENTIAL);
  const auto* ticks = reinterpret_cast<const Tick*>(static_cast<const char*>(map) + sizeof(Header));
  return std::make_unique<MappedSource>(map, bytes, ticks, h.count);
}

// Reads the whole CSV into a new copy, written beside the old one and renamed over it, so that
// a run killed while writing leaves no half copy under the cache's name.
Status write(const std::string& csvPath, const std::optional<CsvColumns>& columns,
             CandleTime candle, const std::string& path, Header h) {
  MORVA_TRY(auto csv, CsvSource::Open(csvPath, columns, candle));
  const std::string temp = path + ".tmp." + std::to_string(::getpid());
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) return Fail(Errorf("write cache %s: %s", path, std::strerror(errno)));
  bool ok = std::fwrite(&h, sizeof h, 1, f) == 1;
  std::vector<Tick> batch(1 << 14);
  for (;;) {
    auto n = csv->Read(batch);
    if (!n) {
      std::fclose(f);
      std::remove(temp.c_str());
      return Fail(n.error());
    }
    if (*n == 0) break;
    ok = ok && std::fwrite(batch.data(), sizeof(Tick), *n, f) == *n;
    h.count += *n;
  }
  ok = ok && std::fseek(f, 0, SEEK_SET) == 0 && std::fwrite(&h, sizeof h, 1, f) == 1;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    Error why = Errorf("write cache %s: %s", path, std::strerror(errno));
    std::remove(temp.c_str());
    return Fail(why);
  }
  return Ok();
}

}  // namespace

std::string CachePath(const std::string& csvPath) { return csvPath + ".morva-cache"; }

Result<std::unique_ptr<PriceSource>> OpenCsv(const std::string& csvPath,
                                             std::optional<CsvColumns> columns, bool cache,
                                             CandleTime candle) {
  if (cache) return OpenCached(csvPath, std::move(columns), candle);
  MORVA_TRY(auto csv, CsvSource::Open(csvPath, columns, candle));
  return std::unique_ptr<PriceSource>(std::move(csv));
}

Result<std::unique_ptr<PriceSource>> OpenCached(const std::string& csvPath,
                                                std::optional<CsvColumns> columns,
                                                CandleTime candle) {
  auto want = expected(csvPath, columns, candle);
  // A CSV that cannot be stat'ed is read as it is, and says why it cannot be.
  if (!want) return OpenCsv(csvPath, std::move(columns), false, candle);
  const std::string path = CachePath(csvPath);
  if (auto mapped = mapIfFresh(path, *want)) return mapped;
  MORVA_RETURN_IF_ERROR(write(csvPath, columns, candle, path, *want));
  if (auto mapped = mapIfFresh(path, *want)) return mapped;
  return Fail(Errorf("write cache %s: the copy just written does not read back", path));
}

}  // namespace morva::series
