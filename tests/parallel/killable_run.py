"""A dataset run in a process of its own, for the tests that end that process.

    python killable_run.py SETTINGS_JSON

runs `prepare_full_features_df` with the real stages on the data the settings
name, with `n_jobs` workers. With a "gate" folder, each date's task writes a
file there once it reaches the sampler stage and then waits there for a
minute, so that a test can end the run while every date is inside a task.
With "fail_date", that date's task raises at the sampler stage instead.
"""
import json
import os
import sys
import time


def gated_sample_data(settings, original):
    def sample_data(features_map, sampler_params_dict):
        date = sampler_params_dict["date"]
        if date == settings.get("fail_date"):
            raise RuntimeError(f"no sampling on {date}")
        if settings.get("gate"):
            with open(os.path.join(settings["gate"], date), "w") as f:
                f.write(str(os.getpid()))
            time.sleep(60)
        return original(features_map, sampler_params_dict)

    return sample_data


def set_up_worker(settings):
    from parvane._ext import sampler, tools

    tools.set_constants({"DATES": settings["dates"], "DUMP_TIME_INTERVAL": settings["dump_interval"]})
    sampler.sample_data = gated_sample_data(settings, sampler.sample_data)


def main(path):
    import functools

    from parvane._ext import parallel

    with open(path) as f:
        settings = json.load(f)
    set_up_worker(settings)
    p = settings["params"]
    parallel.prepare_full_features_df(functools.partial(set_up_worker, settings),
                                      parallel.prepare_daily_full_features_df, p["data"], p["feature"],
                                      p["return"], p["sampler"], settings["n_jobs"])


if __name__ == "__main__":
    # imported under its own name (the script's folder leads sys.path), so that
    # the workers find the initializer
    import killable_run

    killable_run.main(sys.argv[1])
