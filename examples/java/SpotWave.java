import com.vivovirude.zelvantrixsdk.RiduzirAdazuZoDedavo;
import com.vivovirude.zelvantrixsdk.platform.WaveAudioSource;
import java.nio.ByteBuffer;

/**
 * Spots phrases in a WAVE file through the Java binding, a buffer at a time
 * as live capture would hand them over:
 *
 * <pre>
 *   java -Djava.library.path=LIBDIR -cp kvr-android.jar:kvr-examples.jar SpotWave MODEL SEARCH WAVE
 * </pre>
 *
 * LIBDIR holds libkvr.so, MODEL is an acoustic-model file, SEARCH a
 * phrase-spotting search made for it, WAVE a 16-bit PCM mono file at the
 * model's rate. Prints one line "&lt;phrase&gt; &lt;score&gt;" per spot;
 * the engine's own lines (opening, progress) become "# " notes.
 */
public final class SpotWave {
    /** Samples per pipe call: 30 ms at 16 kHz. One call takes at most 65535. */
    private static final int SAMPLES_PER_BUFFER = 480;

    /** The engine, its printed lines turned into notes. */
    static final class Spotter extends RiduzirAdazuZoDedavo {
        /** Set once a failed pipe or result call has freed the handle. */
        boolean gone;

        @Override
        protected void asyncPrint(String line) {
            gone = gone || line.startsWith("Panic - recogPipe") || line.startsWith("Panic - kvrRecogResult");
            System.out.println("# " + line.trim());
        }
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 3) {
            System.err.println("usage: SpotWave MODEL SEARCH WAVE");
            System.exit(2);
        }
        System.loadLibrary("kvr");
        Spotter spotter = new Spotter();
        long handle = spotter.phrasespotInit(args[0], args[1]);
        if (handle == 0) {
            System.err.println("SpotWave: cannot open the engine (see the lines above)");
            System.exit(1);
        }
        // A capture stand-in: the file's samples, SAMPLES_PER_BUFFER per buffer.
        WaveAudioSource source = WaveAudioSource.fromWave(args[2], SAMPLES_PER_BUFFER);
        source.startRecording();
        float[] result = new float[3];
        while (!source.finished()) {
            ByteBuffer buffer = source.getBuffer();
            short[] samples = new short[buffer.remaining() / 2];
            buffer.asShortBuffer().get(samples);
            // One call reports at most one spot: its text, score in result[0].
            String phrase = spotter.phrasespotPipe(handle, samples, samples.length, 0, result);
            if (spotter.gone) {
                System.err.println("SpotWave: the engine failed (see the lines above)");
                System.exit(1);
            }
            if (phrase != null) {
                System.out.printf("%s %.2f%n", phrase, result[0]);
            }
        }
        source.stopRecording();
        spotter.phrasespotClose(handle);
    }
}
