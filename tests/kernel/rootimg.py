"""A root image of a test's own (tools/mkroot.py): /sbin/init, the named programs of the build
and data files at the top, for tests that need files the shared root image does not hold.

The root goes after the test's own disks, so they keep their numbers (md0 first) and the
root is named by vfs.root.mountfrom."""
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MKROOT = os.path.join(HERE, "..", "..", "tools", "mkroot.py")


def make(build, work, programs, files=(), min_size="1m", aliases=(), free_kb=None):
    """Makes work/root.ufs from build/user_init, build/user_PROGRAM, (src, name) files at the
    top and (name, program) aliases: the program again as /bin/name (it acts on its name)."""
    image = os.path.join(work, "root.ufs")
    paths = [os.path.join(build, "user_" + p) for p in programs]
    for name, program in aliases:
        paths.append(os.path.join(work, "user_" + name))
        shutil.copyfile(os.path.join(build, "user_" + program), paths[-1])
    cmd = [sys.executable, MKROOT, "--image", image, "--stage", os.path.join(work, "root.stage"),
           "--min-size", min_size, "--init", os.path.join(build, "user_init")]
    if free_kb is not None:
        cmd += ["--free-kb", str(free_kb)]
    for src, name in files:
        cmd += ["--file", "%s:%s" % (src, name)]
    cmd += paths
    subprocess.run(cmd, check=True)
    return image


def modules(image):
    """qemu-run options booting from the image."""
    return ["--module", image + ":mfs_root"]


def words(disks_before=0):
    """Kernel words naming the root when the test preloads disks_before images ahead of it
    (they go after every qemu-run option)."""
    return ["vfs.root.mountfrom=ufs:/dev/md%dc" % disks_before] if disks_before else []
