// A buffer for key material: its own pages, locked in memory where the system allows (never
// swapped), left out of core dumps (MADV_DONTDUMP), and overwritten with zeros before it is
// freed. It has no printing, no comparison and no copy; move it to hand it on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace morva::chain {

class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes. Aborts the process when no memory can be had, as an allocation would.
  explicit SecretBytes(size_t size);
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<const uint8_t> view() const { return {data_, size_}; }
  std::span<uint8_t> span() { return {data_, size_}; }

  // Fewer bytes than allocated count as the content (a file shorter than its buffer).
  void Shrink(size_t size);

 private:
  void Release();
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
};

// Overwrites `bytes` with zeros in a way the compiler may not drop.
void Wipe(std::span<uint8_t> bytes);
void Wipe(std::string& text);

}  // namespace morva::chain
