// Pipe reads and writes. A read drains the circular buffer, or copies from the writer's
// mapped pages during a direct write; a write fills the peer's buffer, growing it once for a
// large request, or hands a large blocking segment to pipe_direct_write. Writes of at most
// PIPE_BUF bytes go in whole or wait. busy counts the processes inside so that close waits
// for them. Process context; the pipe record is the wait channel.
#include "kern/fd/file.h"
#include "kern/sched/kern_synch.h"
#include "kern/pipe/pipe.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "kern/fd/uio.h"

namespace rk {

namespace {

constexpr int PRIBIO_PIPE = 16, PSOCK_PIPE = 17;  // sleep priorities: read, write

// Copies what the buffer holds, up to what the request wants.
int read_buffered(pipe* rpipe, uio* uio) {
    pipebuf& b = rpipe->pipe_buffer;
    uint32_t size = min(b.size - b.out, b.cnt);
    size = min(size, static_cast<uint32_t>(uio->uio_resid));
    int error = uiomove(b.buffer + b.out, static_cast<int>(size), uio);
    if (error != 0) return error;
    b.out += size;
    if (b.out >= b.size) b.out = 0;
    b.cnt -= size;
    if (b.cnt == 0) b.in = b.out = 0;
    return 0;
}

// Copies from the pages of a direct write in progress.
int read_direct(pipe* rpipe, uio* uio) {
    pipemapping& m = rpipe->pipe_map;
    uint32_t size = min(m.cnt, static_cast<uint32_t>(uio->uio_resid));
    int error = uiomove(reinterpret_cast<caddr_t>(m.kva) + m.pos, static_cast<int>(size), uio);
    if (error != 0) return error;
    m.pos += size;
    m.cnt -= size;
    if (m.cnt == 0) {
        rpipe->pipe_state &= ~PIPE_DIRECTW;
        wakeup(rpipe);
    }
    return 0;
}

void wake_writer(pipe* cpipe) {
    if (cpipe->pipe_state & PIPE_WANTW) {
        cpipe->pipe_state &= ~PIPE_WANTW;
        wakeup(cpipe);
    }
}

void wake_reader(pipe* cpipe) {
    if (cpipe->pipe_state & PIPE_WANTR) {
        cpipe->pipe_state &= ~PIPE_WANTR;
        wakeup(cpipe);
    }
}

// Copies min(space, remaining) bytes into the buffer at in, in two pieces around its end.
int write_buffered(pipe* wpipe, uio* uio, uint32_t space) {
    pipebuf& b = wpipe->pipe_buffer;
    uint32_t size = min(space, static_cast<uint32_t>(uio->uio_resid));
    uint32_t segsize = min(size, b.size - b.in);
    int error = uiomove(b.buffer + b.in, static_cast<int>(segsize), uio);
    if (error == 0 && segsize < size) {
        // The first piece reached the end of the buffer: the rest goes at its start.
        if (b.in + segsize != b.size) panic("Expected pipe buffer wraparound disappeared");
        error = uiomove(b.buffer, static_cast<int>(size - segsize), uio);
    }
    if (error != 0) return error;
    b.in += size;
    if (b.in >= b.size) {
        if (b.in != size - segsize + b.size) panic("Expected wraparound bad");
        b.in = size - segsize;
    }
    b.cnt += size;
    if (b.cnt > b.size) panic("Pipe buffer overflow");
    return 0;
}

// One pass of the write loop through the buffer; EAGAIN-like waits are handled here.
int write_some(pipe* wpipe, uio* uio, file* fp, uint32_t orig_resid) {
    while (wpipe->pipe_state & PIPE_DIRECTW) {
        wake_reader(wpipe);
        if (int error = tsleep(wpipe, PRIBIO_PIPE | PCATCH, "pipbww", 0)) return error;
        if (wpipe->pipe_state & PIPE_EOF) return EPIPE;
    }
    pipebuf& b = wpipe->pipe_buffer;
    uint32_t space = b.size - b.cnt;
    if (space < static_cast<uint32_t>(uio->uio_resid) && orig_resid <= PIPE_BUF) space = 0;
    if (space > 0 && b.cnt < PIPE_SIZE) {
        if (int error = pipelock(wpipe, true)) return error;
        // A growth that found no kernel space meanwhile left no buffer.
        int error = b.buffer == nullptr ? pipespace(wpipe) : 0;
        // The lock may have slept: write only when the room counted is still there.
        if (error == 0 && (wpipe->pipe_state & PIPE_DIRECTW) == 0 && b.size - b.cnt >= space)
            error = write_buffered(wpipe, uio, space);
        pipeunlock(wpipe);
        return error;
    }
    wake_reader(wpipe);
    if (fp->f_flag & FNONBLOCK) return EAGAIN;
    pipeselwakeup(wpipe);
    wpipe->pipe_state |= PIPE_WANTW;
    if (int error = tsleep(wpipe, PSOCK_PIPE | PCATCH, "pipewr", 0)) return error;
    return (wpipe->pipe_state & PIPE_EOF) ? EPIPE : 0;
}

// Not while a direct writer still holds the window: the reader may have drained it, but its
// pages stay entered until the writer runs again, and the swap frees the window.
bool wants_big(const pipe* wpipe, const uio* uio) {
    const pipebuf& b = wpipe->pipe_buffer;
    return uio->uio_resid > static_cast<int>(PIPE_SIZE) && nbigpipe < MAXPIPESIZE_BIG &&
           (wpipe->pipe_state & PIPE_DIRECTW) == 0 && wpipe->pipe_map.npages == 0 && b.size <= PIPE_SIZE &&
           b.cnt == 0;
}

// A large write into an empty normal buffer gets a big one, while fewer than the limit exist;
// a pipe without a buffer gets one. Both under the pipe's lock: nobody is inside the buffer
// (a copy that sleeps on a page holds the lock). A big buffer that cannot be had gives its
// count back, and the write goes on with a normal one.
int buffer_for(pipe* wpipe, const uio* uio) {
    pipebuf& b = wpipe->pipe_buffer;
    if (b.buffer != nullptr && !wants_big(wpipe, uio)) return 0;
    if (int error = pipelock(wpipe, true)) return error;
    if (wants_big(wpipe, uio)) {
        pipe_free_kmem(wpipe);
        b.size = BIG_PIPE_SIZE;
        nbigpipe++;
    }
    int error = b.buffer == nullptr ? pipespace(wpipe) : 0;
    if (error != 0 && b.size > PIPE_SIZE) {
        b.size = PIPE_SIZE;
        nbigpipe--;
        error = pipespace(wpipe);
    }
    pipeunlock(wpipe);
    return error;
}

bool goes_direct(const pipe* wpipe, const uio* uio, const file* fp) {
    return uio->uio_iov->iov_len >= PIPE_MINDIRECT && (fp->f_flag & FNONBLOCK) == 0 &&
           (wpipe->pipe_map.kva != 0 || amountpipekva < MAXPIPEKVA);
}

}  // namespace

int pipe_read(file* fp, uio* uio, cred*, int, proc*) {
    auto* rpipe = static_cast<pipe*>(fp->f_data);
    int nread = 0;
    rpipe->pipe_busy++;
    int error = pipelock(rpipe, true);
    if (error == 0) {
        while (uio->uio_resid != 0) {
            int before = uio->uio_resid;
            if (rpipe->pipe_buffer.cnt > 0) {
                error = read_buffered(rpipe, uio);
            } else if ((rpipe->pipe_state & PIPE_DIRECTW) && rpipe->pipe_map.cnt > 0) {
                error = read_direct(rpipe, uio);
            } else {
                if (rpipe->pipe_state & PIPE_EOF) break;
                wake_writer(rpipe);
                if (nread > 0) break;
                pipeunlock(rpipe);
                if (fp->f_flag & FNONBLOCK) {
                    error = EAGAIN;
                } else {
                    rpipe->pipe_state |= PIPE_WANTR;
                    error = tsleep(rpipe, PRIBIO_PIPE | PCATCH, "piperd", 0);
                    if (error == 0) error = pipelock(rpipe, true);
                }
                if (error != 0) goto unlocked;
            }
            if (error != 0) break;
            nread += before - uio->uio_resid;
        }
        pipeunlock(rpipe);
    }
unlocked:
    if (error == 0) getnanotime(&rpipe->pipe_atime);
    rpipe->pipe_busy--;
    if (rpipe->pipe_busy == 0 && (rpipe->pipe_state & PIPE_WANT)) {
        rpipe->pipe_state &= ~(PIPE_WANT | PIPE_WANTW);
        wakeup(rpipe);
    } else if (rpipe->pipe_buffer.cnt < PIPE_WAKE_WRITER) {
        wake_writer(rpipe);
    }
    if (rpipe->pipe_buffer.size - rpipe->pipe_buffer.cnt >= PIPE_BUF) pipeselwakeup(rpipe);
    return error;
}

int pipe_write(file* fp, uio* uio, cred*, int, proc*) {
    auto* wpipe = static_cast<pipe*>(fp->f_data)->pipe_peer;
    if (wpipe == nullptr || (wpipe->pipe_state & PIPE_EOF)) return EPIPE;
    wpipe->pipe_busy++;  // before the lock's sleep: a close meanwhile waits for us
    uint32_t orig_resid = static_cast<uint32_t>(uio->uio_resid);
    int error = buffer_for(wpipe, uio);
    while (uio->uio_resid != 0 && error == 0) {
        if (wpipe->pipe_state & PIPE_EOF) {
            error = EPIPE;
        } else if (goes_direct(wpipe, uio, fp)) {
            error = pipe_direct_write(wpipe, uio);
        } else {
            error = write_some(wpipe, uio, fp, orig_resid);
        }
    }
    wpipe->pipe_busy--;
    if (wpipe->pipe_busy == 0 && (wpipe->pipe_state & PIPE_WANT)) {
        wpipe->pipe_state &= ~(PIPE_WANT | PIPE_WANTR);
        wakeup(wpipe);
    } else if (wpipe->pipe_buffer.cnt > 0) {
        wake_reader(wpipe);
    }
    // Everything written and already read before the reader went away.
    if (error == EPIPE && wpipe->pipe_buffer.cnt == 0 && uio->uio_resid == 0) error = 0;
    if (error == 0) getnanotime(&wpipe->pipe_mtime);
    if (wpipe->pipe_buffer.cnt > 0) pipeselwakeup(wpipe);
    return error;
}

}  // namespace rk
