# The CPU cost of a compiler cache miss, unit by unit, robust to a machine whose load changes:
# inside one builder container, each unit of a tree made by bench/ccache_rebuild.sh is compiled
# three times in a row, with the compiler itself, through the image's compiler links (ccache in
# depend mode, a cold cache) and through ccache in its default mode (cold: one more define), and
# the CPU time of each (the children's user + system) is summed per way. Interleaving puts the
# three ways under the same load. Prints "plain=<s> depend=<s> default=<s>" per process.
#
#   docker run --rm --network none -v <tree>:/src --entrypoint sh cvn/linux:latest \
#     -c 'for i in 0 1 2 3; do python3 /src/ccache_miss_cost.py $i 4 10 & done; wait'
#
# with this file copied into the tree (CVN_BENCH_KEEP_TREE=<tree> bash bench/ccache_rebuild.sh);
# the arguments are this process's share (i of n) of the units and how many of them it compiles.
import os
import resource
import subprocess
import sys

os.chdir("/src")
env = dict(os.environ, CCACHE_DIR="/tmp/cc", CCACHE_BASEDIR="/src", CCACHE_NOHASHDIR="1")
share, shares, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
units = sorted(os.listdir("units"))[share::shares][:count]
os.makedirs("/tmp/o", exist_ok=True)
total = {"plain": 0.0, "depend": 0.0, "default": 0.0}
flags = ["-O2", "-std=c++17", "-Iinclude", "-c"]
for unit in units:
    src = "units/" + unit
    ways = {
        "plain": (["/usr/bin/g++"] + flags + [src, "-o", "/tmp/o/p.o"], env),
        "depend": (["g++"] + flags + [src, "-o", "/tmp/o/d.o"], env),
        "default": (["g++", "-DCVN_DEFAULT_MODE"] + flags + [src, "-o", "/tmp/o/x.o"],
                    dict(env, CCACHE_NODEPEND="1")),
    }
    for way, (cmd, way_env) in ways.items():
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(cmd, env=way_env, check=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        total[way] += (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
print(" ".join("%s=%.2f" % item for item in total.items()), flush=True)
