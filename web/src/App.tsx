import { Route, Routes } from 'react-router';
import { StartScreen } from './StartScreen.tsx';

export function App() {
  return (
    <div className="kiosk">
      <Routes>
        <Route path="/" element={<StartScreen />} />
        {/* The kiosk may be pointed at any URL; never show a blank page. */}
        <Route path="*" element={<StartScreen />} />
      </Routes>
    </div>
  );
}
