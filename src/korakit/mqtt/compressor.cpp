/*
 * Packs message JSON into gzip data and unpacks it again. Compression serializes the message, then
 * deflates the text in one call into a buffer sized for the worst case. Decompression inflates in
 * pieces of 16384 bytes until the input is used up, then hands the text to the message parser. The
 * first step that fails ends either path, and its error is returned in place of partial output.
 */
#include "korakit/mqtt/compressor.hpp"

#include <cstring>

namespace korakit {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // zlib's way of asking for the gzip wrapper

// The header every result carries: no name, no comment, no time, operating system unknown.
gz_header EmptyHeader() {
  gz_header h;
  std::memset(&h, 0, sizeof h);
  h.os = 255;
  return h;
}

// zlib stores only the pointer and reads the header during deflate, so the header has to outlive
// the call that sets it.
gz_header g_empty_header = EmptyHeader();

base::Error ZlibError(const char* what, int rc, const z_stream& s) {
  return base::Error::New(std::string("gzip: ") + what + ": " +
                          (s.msg != nullptr ? s.msg : zError(rc)));
}

}  // namespace

MsgCompressor::MsgCompressor() {
  // A constructor has no result to return, so a failure is kept in writer_ok_; CompressBinMsg then
  // refuses to work and the destructor skips deflateEnd.
  writer_ok_ = deflateInit2(&writer_, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8,
                            Z_DEFAULT_STRATEGY) == Z_OK;
}

MsgCompressor::~MsgCompressor() {
  if (writer_ok_) deflateEnd(&writer_);
}

base::Result<std::string> MsgCompressor::CompressBinMsg(std::string_view data) {
  if (!writer_ok_) return base::Error::New("gzip: compressor not initialised");
  // The reset comes first: it readies a finished or failed stream for new input and sets total_out
  // back to 0, which the final resize relies on.
  int rc = deflateReset(&writer_);
  if (rc == Z_OK) rc = deflateSetHeader(&writer_, &g_empty_header);
  if (rc != Z_OK) return ZlibError("reset", rc, writer_);

  std::string out;
  // With room for deflateBound bytes a single Z_FINISH call can complete the stream, so a result
  // other than Z_STREAM_END is an error.
  out.resize(deflateBound(&writer_, data.size()));
  writer_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  writer_.avail_in = static_cast<uInt>(data.size());
  writer_.next_out = reinterpret_cast<Bytef*>(out.data());
  writer_.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&writer_, Z_FINISH);
  if (rc != Z_STREAM_END) return ZlibError("compress", rc, writer_);
  out.resize(writer_.total_out);
  return out;
}

base::Result<std::string> MsgCompressor::DecompressBinMsg(std::string_view data) {
  z_stream reader{};
  if (int rc = inflateInit2(&reader, kGzipWindowBits); rc != Z_OK) {
    return ZlibError("init", rc, reader);
  }
  reader.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  reader.avail_in = static_cast<uInt>(data.size());

  std::string out;
  char buf[16384];
  base::Error err;
  for (;;) {
    reader.next_out = reinterpret_cast<Bytef*>(buf);
    reader.avail_out = sizeof buf;
    int rc = inflate(&reader, Z_NO_FLUSH);
    // Appended before rc is examined, because the call that reports the end may also have produced
    // the last bytes.
    out.append(buf, sizeof buf - reader.avail_out);
    if (rc == Z_STREAM_END) {
      // Concatenated gzip members form one stream, as the format allows.
      if (reader.avail_in == 0) break;
      rc = inflateReset(&reader);
      if (rc != Z_OK) {
        err = ZlibError("decompress", rc, reader);
        break;
      }
      continue;
    }
    if (rc == Z_OK) continue;
    // No progress and no input left means the data was cut off; empty input ends here too.
    if (rc == Z_BUF_ERROR && reader.avail_in == 0) {
      err = base::Error::New("unexpected EOF");
    } else {
      err = ZlibError("decompress", rc, reader);
    }
    break;
  }
  inflateEnd(&reader);
  if (err) return err;
  return out;
}

base::Result<std::string> MsgCompressor::CompressKoraMsg(const KoraMessage& msg) {
  auto json = msg.SerializeToJson();
  if (!json.ok()) return json.error();
  return CompressBinMsg(*json);
}

base::Result<KoraMessage> MsgCompressor::DecompressKoraMsg(std::string_view data) {
  auto raw = DecompressBinMsg(data);
  if (!raw.ok()) return raw.error();
  return NewMessageFromBytes(*raw);
}

}  // namespace korakit
