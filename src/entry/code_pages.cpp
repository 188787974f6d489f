/*
 * Resolves the alias to the platform's actual page before choosing flags.
 */
#include "entry/code_pages.h"

#include "platform/platform.h"

DWORD conversionFlags(UINT codePage, DWORD flags) {
  UINT page = codePage == CP_OEMCP ? GetOEMCP() : GetACP();
  return page == CP_UTF8 ? 0 : flags;
}
