// Row formats of an export: how the values of one row are laid out in the output.
#pragma once

enum ZPAExportFormat {
  ZPAFMT_TextRows = 1,    // each column as text of its display length and a NUL
  ZPAFMT_BinaryRows = 2,  // each column in its data-source layout (decimal text for scaled integers)
};
