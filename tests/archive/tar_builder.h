// Hand-made tar streams for restore tests: any name, type, declared size and
// body, so archives a correct writer would never make can be built too.
#pragma once

#include <cstdint>
#include <string>

namespace ambrel::testing {

class TarBuilder {
 public:
  // One header block (ustar; a PAX 'x' header first when the name is over
  // 100 bytes), then the body padded to 512 bytes. `size` < 0 means body.size().
  TarBuilder& entry(const std::string& name, char type, const std::string& body = "", int64_t size = -1,
                    const std::string& link = "");
  TarBuilder& file(const std::string& name, const std::string& body) { return entry(name, '0', body); }
  TarBuilder& dir(const std::string& name) { return entry(name, '5'); }
  // Raw bytes appended as they are.
  TarBuilder& raw(const std::string& bytes) {
    tar_ += bytes;
    return *this;
  }
  // The two zero blocks that end an archive.
  TarBuilder& end();
  const std::string& tar() const { return tar_; }
  std::string gz() const;  // gzip of tar()

 private:
  std::string tar_;
};

std::string gzipBytes(const std::string& in);
std::string gunzipBytes(const std::string& in);

}  // namespace ambrel::testing
