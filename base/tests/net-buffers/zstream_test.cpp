/*
 * Checks a pair of streaming compressor and decompressor classes for the zlib and gzip formats,
 * both of which append their output to a netbuf. Most tests build repeatable pseudo-random data,
 * push it through a compressor in one or more pieces, call finish, and feed the bytes to a
 * decompressor whose ended() turns true once the trailer has been read. Others feed damaged,
 * truncated, oversized or trailing input and compare the text of the thrown exception with
 * error_text. The interop fixture exchanges streams with the gzip tool and Python's zlib module
 * through files, so those tests need both programs on the machine.
 */
#include "base/net-buffers/zstream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "testing/support.h"

namespace {

using vexa_testing::thrown_text;

// Builds the whole description expected from a failed operation, so tests compare the full text
// and not just the fact that something was thrown.
std::string error_text(const char* operation) { return vexa::exception::function(operation).description(); }

// Text that compresses to roughly a third: words drawn at random from a
// small vocabulary, with numbers in between.
std::string semi_compressible_text(size_t length, unsigned seed) {
  static const char* const words[] = {"session", "viewer", "desk", "relay", "chunk", "frame", "cursor",
                                      "clipboard", "audio", "the", "a", "of", "to", "and"};
  // The standard fixes the output of mt19937 for a given seed, and plain remainders are used
  // instead of a library distribution, so a seed yields the same text with every standard library.
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < length) {
    text += words[random() % std::size(words)];
    text += (random() % 5 == 0) ? std::to_string(random() % 100000) + "\n" : " ";
  }
  // The last word usually overshoots, so it is cut to give exactly the requested length.
  text.resize(length);
  return text;
}

std::string compress(const std::string& data, bool gzip) {
  // Pushes everything in one call. Other tests use the result as the reference for streams that
  // were pushed in pieces.
  vexa::zlib_compress compressor(gzip);
  netbuf out;
  compressor.push(out, data.data(), data.size());
  compressor.finish(out);
  return out.to_string();
}

std::string decompress(const std::string& data, bool gzip) {
  vexa::zlib_decompress decompressor(gzip);
  netbuf out;
  // These are EXPECT checks because the ASSERT forms return without a value and cannot be used in
  // a function that returns a string. The whole stream must be present in data, or the ended()
  // check fails.
  EXPECT_TRUE(decompressor.push(out, data.data(), data.size()));
  EXPECT_TRUE(decompressor.ended());
  return out.to_string();
}

TEST(ZlibCompress, FinishWithoutInputGivesTheEmptyStream) {
  struct Case {
    bool gzip;
  };
  const Case cases[] = {{false}, {true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gzip);
    vexa::zlib_compress compressor(c.gzip);
    netbuf out;
    compressor.finish(out);
    const std::string stream = out.to_string();
    if (!c.gzip) {
      // Header, an empty final fixed block, and the Adler-32 of nothing.
      EXPECT_EQ(stream, std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
    } else {
      // A gzip header of 10 bytes, 2 bytes for the empty block and 8 bytes of trailer make 20. The
      // trailer therefore starts at offset 12, and header bytes after the third are not compared.
      ASSERT_EQ(stream.size(), 20u);
      EXPECT_EQ(stream.substr(0, 3), "\x1f\x8b\x08");
      // CRC-32 and length of nothing.
      EXPECT_EQ(stream.substr(12), std::string(8, '\0'));
    }
    vexa::zlib_decompress decompressor(c.gzip);
    // The buffer already holds text, so this also shows that push appends to its output and that
    // an empty stream adds nothing.
    netbuf plain = netbuf::from_string("kept");
    EXPECT_TRUE(decompressor.push(plain, stream.data(), stream.size()));
    EXPECT_TRUE(decompressor.ended());
    EXPECT_EQ(plain.to_string(), "kept");
  }
}

TEST(ZlibStreams, RoundTripInSmallPieces) {
  struct Case {
    bool gzip;
    size_t length;
    size_t push_piece;
    size_t inflate_piece;
  };
  // Pieces of 7 bytes split the 10-byte gzip header and the 8-byte trailer across pushes. The
  // third case makes three pushes of 1 MiB each, and the last handles a single byte and inflates
  // its stream one byte at a time.
  const Case cases[] = {
      {false, 1 << 20, 1000, 7},
      {true, 1 << 20, 1000, 7},
      {false, 3 << 20, 1 << 20, 100000},
      {false, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.gzip) + " " + std::to_string(c.length));
    const std::string data = semi_compressible_text(c.length, 7);
    vexa::zlib_compress compressor(c.gzip);
    netbuf compressed;
    for (size_t at = 0; at < data.size(); at += c.push_piece)
      compressor.push(compressed, data.data() + at, std::min(c.push_piece, data.size() - at));
    compressor.finish(compressed);
    const std::string stream = compressed.to_string();
    // The 64 leaves room for header and trailer on tiny input: for a length of 1 the bound is 0 +
    // 64, although the stream is longer than the data.
    ASSERT_LT(stream.size(), data.size() / 2 + 64);

    vexa::zlib_decompress decompressor(c.gzip);
    netbuf plain;
    for (size_t at = 0; at < stream.size(); at += c.inflate_piece) {
      // Checked before each piece, so the end may only be reported once the very last piece has
      // gone in.
      EXPECT_FALSE(decompressor.ended());
      ASSERT_TRUE(decompressor.push(plain, stream.data() + at, std::min(c.inflate_piece, stream.size() - at)));
    }
    EXPECT_TRUE(decompressor.ended());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of data.
    EXPECT_TRUE(plain.to_string() == data);
    // Once the stream has ended, both forms of push return false and leave the output untouched
    // instead of throwing.
    const int size = plain.size();
    EXPECT_FALSE(decompressor.push(plain, "x", 1));
    EXPECT_FALSE(decompressor.push(plain, netbuf::from_string("x")));
    EXPECT_EQ(plain.size(), size);
  }
}

// A buffer of several chunks, as data arrives from the network.
netbuf chunked(const std::string& data, size_t piece) {
  // Cuts data into parts of piece bytes, the last one possibly shorter: 300000 bytes at 4096 give
  // 73 full parts and one of 992. A piece of 0 would never end the loop.
  netbuf buffer;
  for (size_t at = 0; at < data.size(); at += piece) {
    netbuf part = netbuf::from_string(data.substr(at, piece));
    buffer.append(part);
  }
  return buffer;
}

TEST(ZlibStreams, BufferFormsMatchTheByteForms) {
  const std::string data = semi_compressible_text(300000, 3);
  const std::string expected = compress(data, false);

  vexa::zlib_compress compressor(false);
  netbuf compressed;
  // Where the input is split must not influence the compressed bytes, so the result is compared
  // with a single push of the same data.
  compressor.push(compressed, chunked(data, 4096));
  compressor.finish(compressed);
  EXPECT_TRUE(compressed.to_string() == expected);

  vexa::zlib_decompress decompressor(false);
  netbuf plain;
  EXPECT_TRUE(decompressor.push(plain, chunked(expected, 999)));
  EXPECT_TRUE(decompressor.ended());
  EXPECT_TRUE(plain.to_string() == data);
}

TEST(ZlibStreams, OutputExactlyFillingTheStepIsNotAnError) {
  // Stored blocks make the output size follow the input size, so some of
  // these lengths end a deflate or inflate call on a full reservation.
  std::mt19937 random(11);
  // Tries 33 lengths, from 65000 to 66184. The generator lives outside the loop, so each length
  // also gets different bytes.
  for (size_t length = 65000; length < 66200; length += 37) {
    SCOPED_TRACE(length);
    std::string data(length, '\0');
    for (char& c : data)
      c = static_cast<char>(random());
    const std::string stream = compress(data, false);
    EXPECT_TRUE(decompress(stream, false) == data);
  }
  // Nothing to do is not a failure either.
  vexa::zlib_compress compressor(false);
  netbuf out;
  // zlib's deflate reports a buffer error when a call can make no progress, which a second empty
  // push in a row provokes. The compressor must take that as nothing to do, and the later "abc"
  // must still arrive whole.
  compressor.push(out, "", 0);
  compressor.push(out, "", 0);
  compressor.push(out, "abc", 3);
  compressor.push(out, "", 0);
  compressor.push(out, netbuf());
  compressor.finish(out);
  EXPECT_EQ(decompress(out.to_string(), false), "abc");
}

TEST(ZlibStreams, GzipStreamsStartWithTheMagicBytes) {
  const std::string stream = compress("hello", true);
  ASSERT_GE(stream.size(), 2u);
  // The casts matter where char is signed: there 0x8b would read as -117 and never equal 139.
  EXPECT_EQ(static_cast<unsigned char>(stream[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(stream[1]), 0x8b);
  EXPECT_EQ(static_cast<unsigned char>(compress("hello", false)[0]), 0x78);
}

TEST(ZlibDecompress, IgnoresBytesAfterTheEndOfTheStream) {
  const std::string data = semi_compressible_text(5000, 5);
  const std::string stream = compress(data, false);
  struct Case {
    std::string tail;
  };
  // The last tail is itself a complete stream, and it must not be decoded as a continuation of the
  // first.
  const Case cases[] = {{"x"}, {std::string(100000, 'z')}, {compress("second", false)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail.size());
    vexa::zlib_decompress bytes_form(false);
    netbuf plain;
    const std::string input = stream + c.tail;
    // The push that reaches the end still returns true with input left over; only a later push
    // returns false.
    EXPECT_TRUE(bytes_form.push(plain, input.data(), input.size()));
    EXPECT_TRUE(bytes_form.ended());
    EXPECT_TRUE(plain.to_string() == data);

    vexa::zlib_decompress buffer_form(false);
    netbuf from_buffer;
    // With the long tail, many parts of the buffer lie wholly beyond the end of the stream, and
    // the call must still succeed.
    EXPECT_TRUE(buffer_form.push(from_buffer, chunked(input, 1000)));
    EXPECT_TRUE(from_buffer.to_string() == data);
  }
}

TEST(ZlibDecompress, BadInputThrowsPush) {
  const std::string zlib_stream = compress("some text to be compressed", false);
  const std::string gzip_stream = compress("some text to be compressed", true);
  std::string flipped = compress(semi_compressible_text(20000, 9), false);
  // Flips four bits of one byte in the middle. If the damaged data still happens to decode, the
  // checksum at the end has to catch it.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
  std::string bad_checksum = zlib_stream;
  // The last byte belongs to the Adler-32, so here all of the text inflates correctly and only the
  // final comparison fails.
  bad_checksum.back() = static_cast<char>(bad_checksum.back() ^ 1);
  struct Case {
    const char* name;
    bool gzip;
    std::string input;
  };
  // The dictionary header passes the zlib header check, as 0x78bb is 30907 = 31 * 997, and it has
  // the 0x20 dictionary bit set. It is therefore refused for needing a dictionary, not for being
  // malformed.
  const Case cases[] = {
      {"gzip into a zlib decompressor", false, gzip_stream},
      {"zlib into a gzip decompressor", true, zlib_stream},
      {"not compressed at all", false, "plain text"},
      {"corrupted in the middle", false, flipped},
      {"wrong checksum", false, bad_checksum},
      // A header that asks for a preset dictionary.
      {"dictionary", false, std::string("\x78\xbb\x00\x00\x00\x01", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::zlib_decompress decompressor(c.gzip);
    netbuf out;
    EXPECT_EQ(thrown_text([&] { decompressor.push(out, c.input.data(), c.input.size()); }), error_text("push"));
    EXPECT_FALSE(decompressor.ended());
  }
}

TEST(ZlibDecompress, TruncatedInputWaitsForMore) {
  const std::string data = semi_compressible_text(50000, 4);
  const std::string stream = compress(data, false);
  vexa::zlib_decompress decompressor(false);
  netbuf plain;
  // Holds back 3 of the 4 checksum bytes. All the compressed data is there, yet the stream may not
  // count as ended, and short input is not an error.
  EXPECT_TRUE(decompressor.push(plain, stream.data(), stream.size() - 3));
  EXPECT_FALSE(decompressor.ended());
  EXPECT_LE(plain.size(), static_cast<int>(data.size()));
  EXPECT_TRUE(decompressor.push(plain, stream.data() + stream.size() - 3, 3));
  EXPECT_TRUE(decompressor.ended());
  EXPECT_TRUE(plain.to_string() == data);
}

TEST(ZlibDecompress, OutputOfOnePushIsCapped) {
  const std::string zeros(4 << 20, '\0');
  const std::string stream = compress(zeros, false);
  // Deflate shrinks zeros by about 1000 to 1, so some 4 KB of input stands for 4 MiB of output.
  ASSERT_LT(stream.size(), 8000u);
  struct Case {
    int cap;
    bool fits;
  };
  // The cap is inclusive: output of exactly the cap passes, and one byte more than the cap throws.
  const Case cases[] = {{4 << 20, true}, {(4 << 20) - 1, false}, {1 << 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    vexa::zlib_decompress decompressor(false, c.cap);
    netbuf plain;
    if (c.fits) {
      EXPECT_TRUE(decompressor.push(plain, stream.data(), stream.size()));
      EXPECT_EQ(plain.size(), 4 << 20);
    } else {
      EXPECT_EQ(thrown_text([&] { decompressor.push(plain, stream.data(), stream.size()); }), error_text("push"));
      // Output written before the throw stays in the buffer. It may pass the cap by at most one
      // network_chunk, which bounds the memory a single push can take.
      EXPECT_GT(plain.size(), c.cap);
      EXPECT_LE(plain.size(), c.cap + static_cast<int>(vexa::network_chunk));
      EXPECT_FALSE(decompressor.ended());
    }
  }
  // The cap counts each push alone, so a caller that takes the output
  // between pushes may inflate more in total.
  vexa::zlib_decompress decompressor(false, 1 << 20);
  netbuf plain;
  int total = 0;
  // 100 bytes of input can inflate to roughly 100 KB at most, well under the 1 MiB cap, while the
  // sum over the pushes reaches 4 MiB.
  for (size_t at = 0; at < stream.size(); at += 100) {
    ASSERT_TRUE(decompressor.push(plain, stream.data() + at, std::min<size_t>(100, stream.size() - at)));
    total += plain.size();
    // Without clearing, size() would count the output of earlier pushes again in total.
    plain.clear();
  }
  EXPECT_TRUE(decompressor.ended());
  EXPECT_EQ(total, 4 << 20);
  EXPECT_EQ(vexa::zlib_decompress::default_max_push_output, 256 << 20);
}

TEST(ZlibDecompress, RandomGarbageNeverCrashes) {
  std::mt19937 random(99);
  const std::string valid = compress(semi_compressible_text(3000, 1), false);
  int thrown = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string input;
    // Even rounds use 0 to 299 random bytes, most of which fail at the header. Odd rounds
    // overwrite up to three bytes of a valid stream, so that damage also lands deeper in the data.
    if (round % 2 == 0) {
      input.resize(random() % 300);
      for (char& c : input)
        c = static_cast<char>(random());
    } else {
      input = valid;
      for (int k = 0; k < 3; ++k)
        input[random() % input.size()] = static_cast<char>(random());
    }
    // Rounds 1, 5, 9 and so on hand the damaged zlib stream to a gzip decompressor; the others
    // expect zlib.
    vexa::zlib_decompress decompressor(round % 4 == 1);
    netbuf out;
    try {
      decompressor.push(out, input.data(), input.size());
    } catch (const vexa::exception& e) {
      ASSERT_EQ(e.description(), error_text("push"));
      ++thrown;
    }
    EXPECT_LE(out.size(), 1 << 20);
  }
  // Not every round has to throw: inputs of zero or one byte are too short to fail the header
  // check, and some just look truncated. The count shows that errors are really being reported.
  EXPECT_GT(thrown, 1000);
}

TEST(ZlibCompress, PushAfterFinishThrows) {
  vexa::zlib_compress compressor(false);
  netbuf out;
  compressor.push(out, "abc", 3);
  compressor.finish(out);
  EXPECT_EQ(decompress(out.to_string(), false), "abc");
  EXPECT_EQ(thrown_text([&] { compressor.push(out, "d", 1); }), error_text("push"));
}

// A copy taken mid-stream, with input held back and a block open, goes on
// exactly as the stream it came from, and what either is given later never
// reaches the other: the original's bytes equal those of a stream that was
// never copied.
TEST(ZlibCompress, ACopyGoesOnAsTheOriginalWithoutTouchingIt) {
  const std::string first = semi_compressible_text(50000, 3);
  const std::string second = semi_compressible_text(30000, 4);
  const std::string other = semi_compressible_text(20000, 5);
  const auto pushed = [&](vexa::zlib_compress& compressor) {
    netbuf out;
    compressor.push(out, first.data(), first.size());
    return out;
  };
  vexa::zlib_compress never_copied(false);
  vexa::zlib_compress original(false);
  netbuf expected = pushed(never_copied);
  netbuf from_original = pushed(original);
  // Both streams must agree before the copy is made, so that a later difference can only come from
  // copying.
  ASSERT_EQ(from_original.to_string(), expected.to_string());

  const std::unique_ptr<vexa::zlib_compress> copy = original.copy();
  const std::unique_ptr<vexa::zlib_compress> astray = original.copy();
  // A copy carries on the compressor's state, not the bytes already written, so its output has to
  // begin with what the original had produced up to then.
  netbuf from_copy = from_original;
  netbuf ignored;
  // Done before the other three go on, so that any state shared with the original or the other
  // copy would show up in their bytes.
  astray->push(ignored, other.data(), other.size());
  astray->sync_flush(ignored);
  for (vexa::zlib_compress* compressor : {&never_copied, &original, copy.get()}) {
    // Each compressor writes to its own buffer, since the three results are compared as complete
    // streams.
    netbuf& out = compressor == &never_copied ? expected : compressor == &original ? from_original : from_copy;
    compressor->push(out, second.data(), second.size());
    compressor->sync_flush(out);
    compressor->finish(out);
  }
  EXPECT_EQ(from_original.to_string(), expected.to_string());
  EXPECT_EQ(from_copy.to_string(), expected.to_string());
  EXPECT_EQ(decompress(expected.to_string(), false), first + second);
}

// A folder of its own, removed at the end, for the files the outside tools
// read.
class zlib_interop : public ::testing::Test {
protected:
  // Returns the full path, ready to be put into a command line.
  std::string write(const std::string& name, const std::string& data) {
    vexa_testing::write_file(folder_.file(name), data);
    return folder_.file(name);
  }

  // What a command writes on its standard output; it must succeed.
  static std::string run(const std::string& command) { return vexa_testing::run_tool(command, ""); }

  // The test framework builds a new fixture for each test, so files of one test are not seen by
  // another.
  vexa_testing::temp_folder folder_;
};

struct interop_case {
  const char* name;
  std::string data;
};

std::vector<interop_case> interop_cases() {
  // 70000 bytes exceed the 65535 that one stored block can hold, so incompressible data has to
  // span several blocks.
  std::string binary(70000, '\0');
  std::mt19937 random(5);
  for (char& c : binary)
    c = static_cast<char>(random());
  // The order matters: the sync flush test picks the binary case by its index, 3.
  return {
      {"empty", ""},
      {"short", "a"},
      {"text", semi_compressible_text(1 << 20, 21)},
      {"binary", binary},
  };
}

TEST_F(zlib_interop, GzipToolInflatesOurGzipAndWeInflateIts) {
  for (const interop_case& c : interop_cases()) {
    SCOPED_TRACE(c.name);
    const std::string ours = write(std::string(c.name) + ".ours.gz", compress(c.data, true));
    EXPECT_TRUE(run("gzip -dc '" + ours + "'") == c.data);

    const std::string plain = write(std::string(c.name) + ".plain", c.data);
    for (const char* level : {"-1", "-6", "-9"}) {
      SCOPED_TRACE(level);
      // With -c the result goes to standard output and the plain file stays in place for the next
      // level; -n leaves name and time out of the header.
      const std::string theirs = run(std::string("gzip -c -n ") + level + " '" + plain + "'");
      EXPECT_TRUE(decompress(theirs, true) == c.data);
    }
  }
}

TEST_F(zlib_interop, PythonZlibInflatesOursAndWeInflateIts) {
  for (const interop_case& c : interop_cases()) {
    SCOPED_TRACE(c.name);
    const std::string ours = write(std::string(c.name) + ".ours.z", compress(c.data, false));
    EXPECT_TRUE(run("python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1],\"rb\")"
                    ".read()))' '" + ours + "'") == c.data);
    const std::string ours_gzip = write(std::string(c.name) + ".ours.gz", compress(c.data, true));
    // The 31 is a window size of 15 plus 16, which tells zlib to expect a gzip wrapper instead of
    // its own.
    EXPECT_TRUE(run("python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1],\"rb\")"
                    ".read(), 31))' '" + ours_gzip + "'") == c.data);

    const std::string plain = write(std::string(c.name) + ".plain", c.data);
    // Level 0 only stores the data, so the decompressor also meets stored blocks written by
    // another program.
    for (int level : {0, 1, 6, 9}) {
      SCOPED_TRACE(level);
      const std::string theirs = run("python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(open("
                                     "sys.argv[1],\"rb\").read(), " + std::to_string(level) + "))' '" + plain + "'");
      EXPECT_TRUE(decompress(theirs, false) == c.data);
    }
  }
}

// Each piece, sync-flushed, must inflate completely before the next is
// pushed: a receiver that inflates piece by piece never waits for more.
TEST_F(zlib_interop, PythonInflatesEachSyncFlushedPieceAtOnce) {
  const std::vector<std::string> pieces = {semi_compressible_text(40000, 3), "", "x", interop_cases()[3].data};
  // One compressor serves all pieces, so a later piece may refer back to earlier text. The script
  // matches this with a single decompressobj that reads the files in order.
  vexa::zlib_compress compressor(false);
  std::string script = "import sys,zlib\nd=zlib.decompressobj()\n";
  for (size_t i = 0; i < pieces.size(); ++i) {
    // A new buffer for each piece, so that bytes holds only what this push and flush produced.
    netbuf out;
    compressor.push(out, pieces[i].data(), pieces[i].size());
    compressor.sync_flush(out);
    const std::string bytes = out.to_string();
    // The empty stored block that ends a sync flush; a flush with nothing
    // new since the last one adds nothing.
    if (!pieces[i].empty()) {
      ASSERT_GE(bytes.size(), 4u);
      EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\x00\x00\xff\xff", 4));
    }
    const std::string name = write("piece" + std::to_string(i), bytes);
    const std::string plain = write("plain" + std::to_string(i), pieces[i]);
    script += "assert d.decompress(open('" + name + "','rb').read()) == open('" + plain + "','rb').read()\n";
  }
  // The stream is never finished, so Python must not see its end. The final print shows that the
  // script got past all its assertions.
  script += "assert not d.eof\nprint('ok')\n";
  const std::string program = write("check.py", script);
  EXPECT_EQ(run("python3 '" + program + "'"), "ok\n");
}

TEST(ZlibCompress, SyncFlushAfterFinishThrowsSync) {
  vexa::zlib_compress compressor(false);
  netbuf out;
  compressor.finish(out);
  // The error names a different operation than a late push does, "sync" instead of "push".
  EXPECT_EQ(thrown_text([&] { compressor.sync_flush(out); }), error_text("sync"));
}

}  // namespace
