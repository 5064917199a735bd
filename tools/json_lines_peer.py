#!/usr/bin/python3
"""Peer of the engine program's protocol benchmark: the same JSON-lines work in Python.

Reads one job per line from standard input and answers each drawing job the way the engine
answers a job whose engine is not installed: one compact "error" event with sorted keys, written
and flushed per line. Lines that are not JSON objects are ignored. Run by bench_engine_protocol.
"""
import json
import sys


def main():
    out = sys.stdout
    for line in sys.stdin:
        try:
            job = json.loads(line)
        except ValueError:
            continue
        if not isinstance(job, dict):
            continue
        job_id = job.get("id")
        if not isinstance(job_id, str):
            job_id = "job"
        engine = job.get("engine")
        if not isinstance(engine, str):
            engine = "draw"
        event = {"ev": "error", "id": job_id, "msg": "the " + engine + " model is not on this Mac"}
        out.write(json.dumps(event, sort_keys=True, separators=(",", ":"), ensure_ascii=False) + "\n")
        out.flush()


if __name__ == "__main__":
    main()
