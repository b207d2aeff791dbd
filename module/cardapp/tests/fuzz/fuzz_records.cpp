// Card content through the record checks: the first byte picks the layout,
// the rest is what the card answered.
#include "cardapp/card_records.h"
#include "cardapp/file_manager.h"

#include <cstdint>
#include <cstring>
#include <vector>

// Feeds arbitrary bytes to the parsers of card answers and traps when a result breaks a bound its
// callers rely on. The first byte modulo 5 selects one parser group, and the rest becomes the card
// content in a heap copy of exactly that size. Results without a stated bound are computed and
// dropped, so for them the run only shows whether memory is misused. An empty input has no
// selector byte and ends at once.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t* d = data + 1;
    size_t n = size - 1;
    std::vector<uint8_t> copy(d, d + n);  // exact-size heap copy: overreads are caught
    const uint8_t* p = copy.data();
    switch (data[0] % 5) {
    case 0: {  // "cmapfile"
        unsigned c = cmap_count(p, n), h = cmap_highest(p, n);
        int f = cmap_first_free(p, n);
        (void)c;
        (void)f;
        // The highest index has to stay usable as a record index, even when the content is empty
        // or cut short.
        if (h >= CMAP_RECORDS)
            __builtin_trap();
        for (size_t i = 0; i + CMAP_RECORD_SIZE <= n; i += CMAP_RECORD_SIZE) {
            _CONTAINER_MAP_RECORD r;
            memcpy(&r, p + i, sizeof r);
            char name[41];
            // 41 bytes hold 40 characters and the terminator, so a returned length above 40 would
            // count past the text.
            if (cmap_get_name(r, name, sizeof name) > 40)
                __builtin_trap();
            char small[5];
            cmap_get_name(r, small, sizeof small);
        }
        break;
    }
    case 1: {  // "contInfo"
        for (size_t i = 0; i + CONTINFO_RECORD_SIZE <= n; i += CONTINFO_RECORD_SIZE) {
            _ContInfo r;
            memcpy(&r, p + i, sizeof r);
            uint8_t out[64];
            if (continfo_get_id(r, 1, out, sizeof out) > 64 || continfo_get_id(r, 2, out, 10) > 10)
                __builtin_trap();
            // One byte of the 64 is kept for the terminator, hence the limit of 63.
            if (record_label(r.sig_pub.label, r.sig_pub.label_len, out, sizeof out) > 63 ||
                record_label(r.exch_cert.label, r.exch_cert.label_len, out, 3) > 3)
                __builtin_trap();
            if (!continfo_magic_ok(r))
                continfo_default(&r);
        }
        break;
    }
    case 2: {  // GET DATA 0x106 and the records' certificate bytes
        std::vector<_ContInfo> records(CMAP_RECORDS);
        continfo_mark_certificates(records.data(), CMAP_RECORDS, p, n);
        char names[80];
        unsigned written = 0;
        standalone_cert_names(p, n, names, sizeof names, &written);
        if (written > sizeof names)
            __builtin_trap();
        standalone_cert_names(p, n, names, 7, &written);
        break;
    }
    case 3: {  // GET DATA 0x103, 0x104, 0x107, 0x108
        _DevStorageInfo s;
        uint16_t id;
        unsigned v;
        parse_storage_info(p, n, &s);
        parse_current_df(p, n, &id);
        parse_auth_state(p, n, &v);
        parse_working_mode(p, n, &v);
        break;
    }
    default: {  // file ids
        for (size_t i = 0; i + 1 < n; i += 2) {
            int index = -1, spec = 0;
            // Ids are read big-endian: bytes 0x40 0x01 give 0x4001. An accepted id must name
            // container 0 to 7 and key spec 1 or 2.
            if (file_manager::GetCertSpecByFID(p[i] << 8 | p[i + 1], &index, &spec) == 0 &&
                (index < 0 || index > 7 || (spec != 1 && spec != 2)))
                __builtin_trap();
        }
        break;
    }
    }
    return 0;
}
