#pragma once

#include <string>
#include <string_view>

#include <zlib.h>

#include "base/error.hpp"
#include "korakit/message.hpp"

namespace korakit {

/// gzip (RFC 1952, empty header) for "j1c1" payloads. One deflate stream at best compression
/// is kept and reset for every message, so compressing costs no allocation of zlib state;
/// decompression builds its own stream. Every result is a fresh string, independent of later
/// calls. Not copyable.
///
/// Thread-safety: compression from one thread at a time (the transport's publishing thread:
/// in the service the event loop); the static decompression from any thread.
class MsgCompressor {
 public:
  MsgCompressor();
  ~MsgCompressor();
  MsgCompressor(const MsgCompressor&) = delete;
  MsgCompressor& operator=(const MsgCompressor&) = delete;

  base::Result<std::string> CompressBinMsg(std::string_view data);
  /// Needs no compressor of its own: every call builds its own stream.
  static base::Result<std::string> DecompressBinMsg(std::string_view data);

  /// `SerializeToJson`, then compress.
  base::Result<std::string> CompressKoraMsg(const KoraMessage& msg);
  /// Decompress, then `NewMessageFromBytes`.
  static base::Result<KoraMessage> DecompressKoraMsg(std::string_view data);

 private:
  z_stream writer_{};
  bool writer_ok_ = false;
};

}  // namespace korakit
