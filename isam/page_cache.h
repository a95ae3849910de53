// page_cache.h — the page cache's own operations besides lioGetPage,
// lioPutPage and lioFlushPages. Internal to the ISAM engine.
#pragma once

namespace isam {

// Empties every entry without writing anything back; run by lioInit.
void cacheReset();

}  // namespace isam
