// The pipe's event filters: read and write entries hang on the note list of the file's own
// pipe. A read drains the reader's pipe but frees room that the other end's write entries
// wait for, so a pipe's wake-up posts to both ends' lists. Process context and splhigh.
#include "kern/event/event.h"
#include "kern/fd/file.h"
#include "kern/pipe/pipe.h"

namespace rk {

namespace {

pipe* own(const knote_entry* kn) { return static_cast<pipe*>(kn->kn_fp->f_data); }

int filt_pipeattach(knote_entry* kn) {
    knote_list_insert(&own(kn)->pipe_sel.sel_note, kn);
    return 0;
}

void filt_pipedetach(knote_entry* kn) { knote_list_remove(kn); }

int filt_piperead(knote_entry* kn, uint32_t) {
    pipe* rpipe = own(kn);
    pipe* wpipe = rpipe->pipe_peer;
    kn->kn_kevent.data = static_cast<int32_t>(rpipe->pipe_buffer.cnt);
    if (kn->kn_kevent.data == 0 && (rpipe->pipe_state & PIPE_DIRECTW))
        kn->kn_kevent.data = static_cast<int32_t>(rpipe->pipe_map.cnt);
    if ((rpipe->pipe_state & PIPE_EOF) || wpipe == nullptr || (wpipe->pipe_state & PIPE_EOF)) {
        kn->kn_kevent.flags |= EV_EOF;
        return 1;
    }
    return kn->kn_kevent.data > 0;
}

int filt_pipewrite(knote_entry* kn, uint32_t) {
    pipe* wpipe = own(kn)->pipe_peer;
    if (wpipe == nullptr || (wpipe->pipe_state & PIPE_EOF)) {
        kn->kn_kevent.data = 0;
        kn->kn_kevent.flags |= EV_EOF;
        return 1;
    }
    uint32_t room = (wpipe->pipe_state & PIPE_DIRECTW) ? 0 : wpipe->pipe_buffer.size - wpipe->pipe_buffer.cnt;
    kn->kn_kevent.data = static_cast<int32_t>(room);
    return room >= PIPE_BUF;
}

}  // namespace

const rwfiltops pipe_rwfiltops = {
    {1, filt_pipeattach, filt_pipedetach, filt_piperead},
    {1, filt_pipeattach, filt_pipedetach, filt_pipewrite},
};

void pipe_knote(pipe* cpipe) {
    knote(&cpipe->pipe_sel.sel_note, 0);
    if (cpipe->pipe_peer != nullptr) knote(&cpipe->pipe_peer->pipe_sel.sel_note, 0);
}

}  // namespace rk
