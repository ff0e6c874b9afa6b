// Seconds a read is waiting before it is sent again because the server asked for a slower pace;
// 0 when nothing waits. The root layout shows it. Several reads may wait at once: the latest wait
// is shown until the last of them ends.
export class SlowDown {
  seconds = $state(0);
  #waiting = 0;

  begin(seconds: number) {
    this.#waiting++;
    this.seconds = seconds;
  }

  end() {
    if (--this.#waiting === 0) this.seconds = 0;
  }
}

export const slowDown = new SlowDown();
