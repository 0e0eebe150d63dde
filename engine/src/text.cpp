/*
 * Builds a code page's name, such as CP850, taking 0 as 437.
 */
#include "pdx/text.h"

namespace pdx {

std::string code_page_name(int code_page) {
  if (code_page == 0) code_page = 437;
  return "CP" + std::to_string(code_page);
}

}  // namespace pdx
