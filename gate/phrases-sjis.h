// The Japanese phrases of quindo's messages, as Shift_JIS bytes. Both builds
// take them from here: quindo.exe writes them as they are, the POSIX build
// converts them to the locale's character set.
#ifndef QUINDO_GATE_PHRASES_SJIS_H_
#define QUINDO_GATE_PHRASES_SJIS_H_

/// "最大起動数が異常です。"
#define QUINDO_SJIS_BAD_COUNT \
  "\x8D\xC5\x91\xE5\x8B\x4E\x93\xAE\x90\x94\x82\xAA\x88\xD9\x8F\xED" \
  "\x82\xC5\x82\xB7\x81\x42"
/// "既に"
#define QUINDO_SJIS_ALREADY "\x8A\xF9\x82\xC9"
/// "動いています。"
#define QUINDO_SJIS_RUNNING \
  "\x93\xAE\x82\xA2\x82\xC4\x82\xA2\x82\xDC\x82\xB7\x81\x42"

#endif  // QUINDO_GATE_PHRASES_SJIS_H_
