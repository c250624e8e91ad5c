/*
 * Turns the bytes of an older log into replayable operations in two stages. The scan walks
 * length-prefixed records and collects committed ids and WRITE records; the decoder then turns one
 * WRITE body into instructions. The decoder relies on the scan's length check for its fixed start
 * offset. Record bodies are views into the scanned image, which must outlive them, while decoded
 * instructions own their data.
 */
#include "engine/storage/wal_older_format.h"

#include "engine/base/endian.h"
#include "engine/base/log.h"

namespace ostrel {
namespace {

// A bounds-checked little-endian reader over one record body.
class BodyReader {
 public:
  // `pos` must not lie beyond the end of `bytes`: each read subtracts it from the size in unsigned
  // arithmetic, which would wrap to a huge remainder. A successful read keeps this true.
  BodyReader(std::string_view bytes, std::size_t pos) : bytes_(bytes), pos_(pos) {}
  std::size_t position() const { return pos_; }

  bool u8(std::uint8_t& out) {
    if (bytes_.size() - pos_ < 1) return false;
    out = static_cast<std::uint8_t>(bytes_[pos_++]);
    return true;
  }
  bool u32(std::uint32_t& out) { return fixed(out); }
  bool u64(std::uint64_t& out) { return fixed(out); }
  // A count larger than the bytes left fails with its own four bytes already consumed, so a caller
  // has to give up rather than retry.
  bool sized(std::string& out) {
    std::uint32_t length;
    if (!u32(length) || bytes_.size() - pos_ < length) return false;
    out.assign(bytes_.substr(pos_, length));
    pos_ += length;
    return true;
  }
  // decodeWalValue gets pos_ by reference and moves it only on success, so a bad value leaves the
  // reader at its tag.
  bool value(PropertyValue& out) {
    auto decoded = decodeWalValue(bytes_, pos_);
    if (!decoded) return false;
    out = std::move(*decoded);
    return true;
  }

 private:
  template <class T>
  bool fixed(T& out) {
    if (bytes_.size() - pos_ < sizeof(T)) return false;
    out = loadLittle<T>(bytes_.data() + pos_);
    pos_ += sizeof(T);
    return true;
  }

  std::string_view bytes_;
  std::size_t pos_;
};

}  // namespace

OlderLogScan scanOlderRecords(std::string_view image, std::uint64_t from) {
  OlderLogScan scan;
  std::uint64_t pos = from;
  while (image.size() - pos >= 4) {
    auto length = loadLittle<std::uint32_t>(image.data() + pos);
    // Has to precede the read of body[0], which needs at least one byte.
    if (length == 0) {
      logWarning("wal", "WAL: zero-length record at offset {}, treating as end of log", pos);
      break;
    }
    // With 20 bytes in the image, a 9-byte body at offset 0 puts the next record at 13; a length
    // of 9 there exceeds 20 - 13 - 4 = 3 and ends the scan.
    if (length > image.size() - pos - 4) {
      logWarning("wal", "WAL: partial record at offset {}, truncating", pos);
      break;
    }
    std::string_view body = image.substr(pos + 4, length);
    auto type = static_cast<std::uint8_t>(body[0]);
    if (type == 2) {
      if (length < 9) {
        logWarning("wal", "WAL: malformed COMMIT record at offset {}, skipping", pos);
      } else {
        scan.committed.insert(loadLittle<std::uint64_t>(body.data() + 1));
        scan.validEnd = pos + 4 + length;
      }
    } else if (type == 1) {
      // The id is at 1, the count at 9, and decodeWalInstructions starts at 21, so a shorter body
      // would put its reader out of bounds.
      if (length < 21) {
        logWarning("wal", "WAL: malformed WRITE record at offset {}, skipping", pos);
      } else {
        scan.writes.push_back({loadLittle<std::uint64_t>(body.data() + 1),
                               loadLittle<std::uint32_t>(body.data() + 9), body});
        scan.validEnd = pos + 4 + length;
      }
    } else {
      logWarning("wal", "WAL: unknown record type {} at offset {}, skipping", type, pos);
      // Unlike a malformed record, an unknown type, type 3 included, moves validEnd, so a cut at
      // validEnd keeps it.
      scan.validEnd = pos + 4 + length;
    }
    pos += 4 + length;
  }
  return scan;
}

Result<PropertyValue> decodeWalValue(std::string_view bytes, std::size_t& pos) {
  if (pos >= bytes.size()) return fail(Error::UnexpectedEndOfStream);
  auto tag = static_cast<std::uint8_t>(bytes[pos]);
  BodyReader reader(bytes, pos + 1);
  std::uint64_t word = 0;
  std::uint8_t flag = 0;
  std::string text;
  PropertyValue value;
  switch (tag) {
    case 0: value = PropertyValue::null(); break;
    case 1:
    case 9:
      if (!reader.sized(text)) return fail(Error::UnexpectedEndOfStream);
      value = tag == 1 ? PropertyValue::string(text) : PropertyValue::symbolic(text);
      break;
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 8: {
      if (!reader.u64(word)) return fail(Error::UnexpectedEndOfStream);
      auto signedWord = static_cast<std::int64_t>(word);
      // Both readings of the same 64 bits are prepared and the tag picks one; tag 4 takes eight
      // bytes too, not four.
      auto real = std::bit_cast<double>(word);
      value = tag == 2   ? PropertyValue::integer(signedWord)
              : tag == 3 ? PropertyValue::longValue(signedWord)
              : tag == 4 ? PropertyValue::floatValue(real)
              : tag == 5 ? PropertyValue::doubleValue(real)
              : tag == 7 ? PropertyValue::vertexId(word)
                         : PropertyValue::edgeId(word);
      break;
    }
    case 6:
      if (!reader.u8(flag)) return fail(Error::UnexpectedEndOfStream);
      value = PropertyValue::boolean(flag != 0);
      break;
    default: return fail(Error::InvalidWalValueTag);
  }
  // Every failure returns before this, leaving the caller's position alone. A tag 1 string of 2
  // bytes at pos 10 takes 1 + 4 + 2 bytes and leaves pos at 17.
  pos = reader.position();
  return value;
}

std::vector<WalInstruction> decodeWalInstructions(const OlderWriteRecord& record) {
  std::vector<WalInstruction> instructions;
  BodyReader reader(record.body, 21);
  for (std::uint32_t i = 0; i < record.instructionCount; ++i) {
    WalInstruction instruction;
    std::uint8_t opcode;
    if (!reader.u8(opcode)) break;
    bool ok = false;
    switch (opcode) {
      case 1:
      case 6:
        // Opcode 1 carries no id, so `first` stays 0; opcode 6 has its id before the name.
        ok = (opcode == 1 || reader.u64(instruction.first)) && reader.sized(instruction.name);
        break;
      case 2:
        ok = reader.u64(instruction.first) && reader.u64(instruction.second) &&
             reader.sized(instruction.name);
        break;
      case 3:
      case 4:
        ok = reader.u64(instruction.first) && reader.sized(instruction.name) &&
             reader.value(instruction.value);
        break;
      case 5:
      case 7: ok = reader.u64(instruction.first); break;
      default: ok = false;  // InvalidWalOpcode: decoding stops here
    }
    if (!ok) break;
    // Only opcodes 1 to 7 get here, so the cast gives a named WalOpcode.
    instruction.opcode = static_cast<WalOpcode>(opcode);
    instructions.push_back(std::move(instruction));
  }
  return instructions;
}

}  // namespace ostrel
