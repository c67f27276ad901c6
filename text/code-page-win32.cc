/*
 * Builds lead-byte tables, clearing all 256 flags before setting ranges, so a reused CodePage
 * keeps none.
 */
#include "text/code-page-win32.h"

void code_page_single_byte(CodePage* cp, unsigned id) {
  cp->id = id;
  for (int b = 0; b < 256; ++b) cp->lead[b] = false;
}

void code_page_932(CodePage* cp) {
  code_page_single_byte(cp, 932);
  for (int b = 0x81; b <= 0x9F; ++b) cp->lead[b] = true;
  for (int b = 0xE0; b <= 0xFC; ++b) cp->lead[b] = true;
}
