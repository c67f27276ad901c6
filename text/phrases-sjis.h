// The Japanese phrases of quindo's messages, as Shift_JIS bytes. Both builds
// take them from here: quindo.exe writes them as they are, the POSIX build
// converts them to the locale's character set.
#ifndef QUINDO_TEXT_PHRASES_SJIS_H_
#define QUINDO_TEXT_PHRASES_SJIS_H_

/// "最大起動数が異常です。"
#define QUINDO_SJIS_BAD_COUNT \
  "\x8D\xC5\x91\xE5\x8B\x4E\x93\xAE\x90\x94\x82\xAA\x88\xD9\x8F\xED" \
  "\x82\xC5\x82\xB7\x81\x42"
/// "既に"
#define QUINDO_SJIS_ALREADY "\x8A\xF9\x82\xC9"
/// "動いています。"
#define QUINDO_SJIS_RUNNING \
  "\x93\xAE\x82\xA2\x82\xC4\x82\xA2\x82\xDC\x82\xB7\x81\x42"

/// "個の枠を待っている起動があります。"
#define QUINDO_SJIS_OTHERS_WAITING \
  "\x8C\xC2\x82\xCC\x98\x67\x82\xF0\x91\xD2\x82\xC1\x82\xC4\x82\xA2" \
  "\x82\xE9\x8B\x4E\x93\xAE\x82\xAA\x82\xA0\x82\xE8\x82\xDC\x82\xB7" \
  "\x81\x42"
/// "中"
#define QUINDO_SJIS_OF "\x92\x86"
/// "個必要ですが、空きは"
#define QUINDO_SJIS_NEEDED_FREE \
  "\x8C\xC2\x95\x4B\x97\x76\x82\xC5\x82\xB7\x82\xAA\x81\x41\x8B\xF3" \
  "\x82\xAB\x82\xCD"
/// "個です。"
#define QUINDO_SJIS_ARE "\x8C\xC2\x82\xC5\x82\xB7\x81\x42"

#endif  // QUINDO_TEXT_PHRASES_SJIS_H_
