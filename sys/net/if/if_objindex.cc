// Object-index TLVs: the master's object indexes carried by a request, placed by position.
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/if/if_addi.h"
#include "net/net_request.h"

namespace rk {

namespace {
uint16_t rd16(const uint8_t* p) { uint16_t v; memcpy(&v, p, 2); return v; }
}

int if_process_obj_index(const if_info* info, if_obj_cb cb, rtcb_obj_index* array, u_int size) {
    if (info->ifi_kind != IFINFO_TLVS) {
        log(LOG_ERR, "%s : Expecting IFINFO_TLVS. Got (%d)!\n", "if_process_obj_index", info->ifi_kind);
        return EINVAL;
    }
    const uint8_t* p = info->ifi_tlvs;
    u_int left = info->ifi_len;
    while (left >= 4) {
        u_int type = rd16(p);
        u_int len = rd16(p + 2);
        if (len == 0) {
            log(LOG_ERR, "%s: Zero length TLV!\n", "if_process_obj_index");
            break;
        }
        if (len > left) {
            log(LOG_ERR, "%s: Giant TLV!\n", "if_process_obj_index");
            break;
        }
        if (type == IFI_TLV_OBJINDEX) {
            for (u_int off = 4; off + sizeof(if_obj_entry) <= len; off += sizeof(if_obj_entry)) {
                if_obj_entry e;
                memcpy(&e, p + off, sizeof e);
                cb(array, size, &e);
            }
        }
        u_int padded = (len + 3) & ~3u;
        if (padded >= left) break;
        p += padded;
        left -= padded;
    }
    return 0;
}

void if_fill_obj_array(rtcb_obj_index* array, u_int size, const if_obj_entry* e) {
    if ((e->a | e->b | e->c) == 0 || e->b >= size) return;
    array[e->b].kind = e->a;
    array[e->b].slot = e->b;
    array[e->b].value = static_cast<uint16_t>(e->c);
}

int AddiScope::publish(net_request* req, const void* objinfo, rtcb_obj_index* array, u_int size, const char* who) {
    if (objinfo != nullptr) {
        int err = if_process_obj_index(static_cast<const if_info*>(objinfo), if_fill_obj_array, array, size);
        if (err != 0) {
            log(LOG_ERR, "%s Error %d parsing info!\n", who, err);
            return err;
        }
    }
    if (req == nullptr) return 0;
    if (!set_) {
        req_ = req;
        saved_ = req->rtcb_addi;
    }
    set_ = true;
    req_->rtcb_addi = objinfo != nullptr ? array : nullptr;
    return 0;
}

AddiScope::~AddiScope() {
    if (set_) req_->rtcb_addi = saved_;
}

}  // namespace rk
