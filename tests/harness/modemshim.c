/* Preloaded into the 32-bit wine loader during tests. Pseudo-terminals have no
 * modem lines, so the TIOCM* ioctls fail on them and wine's WaitCommEvent gives
 * up at once. This shim answers those ioctls on ttys where the real call fails,
 * as a null-modem cable would: DTR/RTS as last set, CTS/DSR/CD raised.
 * Built without libc; the real ioctl is the raw system call. */
#define SYS_ioctl 54
#define TCGETS    0x5401
#define TIOCMGET  0x5415
#define TIOCMBIS  0x5416
#define TIOCMBIC  0x5417
#define TIOCMSET  0x5418
#define TIOCM_DTR 0x002
#define TIOCM_RTS 0x004
#define TIOCM_CTS 0x020
#define TIOCM_CAR 0x040
#define TIOCM_DSR 0x100

extern int *__errno_location(void);

static long raw_ioctl(long fd, long req, long arg)
{
    long ret;
    __asm__ volatile ("push %%ebx\n\tmov %2, %%ebx\n\tint $0x80\n\tpop %%ebx"
                      : "=a"(ret) : "0"(SYS_ioctl), "r"(fd), "c"(req), "d"(arg) : "memory");
    return ret;
}

#define MAX_FD 1024
static int lines[MAX_FD];
static unsigned char touched[MAX_FD];

static int shim(int fd, unsigned long req, void *argp)
{
    long ret = raw_ioctl(fd, (long)req, (long)argp);
    if (ret < 0 && (req == TIOCMGET || req == TIOCMBIS || req == TIOCMBIC || req == TIOCMSET)
        && fd >= 0 && fd < MAX_FD && argp) {
        char termios[64];
        if (raw_ioctl(fd, TCGETS, (long)termios) >= 0) {
            int *v = (int *)argp;
            if (!touched[fd]) { touched[fd] = 1; lines[fd] = TIOCM_DTR | TIOCM_RTS; }
            switch (req) {
            case TIOCMGET: *v = (lines[fd] & (TIOCM_DTR | TIOCM_RTS)) | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR; break;
            case TIOCMBIS: lines[fd] |= *v; break;
            case TIOCMBIC: lines[fd] &= ~*v; break;
            case TIOCMSET: lines[fd] = *v; break;
            }
            return 0;
        }
    }
    if (ret < 0 && ret > -4096) { *__errno_location() = (int)-ret; return -1; }
    return (int)ret;
}

int ioctl(int fd, unsigned long req, void *argp) { return shim(fd, req, argp); }
int __ioctl_time64(int fd, unsigned long req, void *argp) { return shim(fd, req, argp); }
