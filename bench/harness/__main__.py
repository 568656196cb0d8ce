"""A fleet member or a job, in a child process: python3 -m bench.harness {member,job} MODULE:FUNCTION KWARGS."""

import sys

from bench.harness.processes import child

child(*sys.argv[1:])
